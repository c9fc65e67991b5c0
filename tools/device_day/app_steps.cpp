/*
 * Apps of both users started by zv-app-start: each lands in its space's pid
 * and mount namespaces (compared with the inodes of the slot's init), sees
 * its own user's storage decrypted and only its space's processes (the
 * /proc its root shows); a forced-root package stays in the root
 * namespaces; the creation of each space sent the network requests.
 */
#include "day.h"

#include <stdlib.h>

namespace zvday {
namespace {

constexpr const char kReaderPackage[] = "com.example.reader";
constexpr int kReaderOffset = 1;
constexpr int kDialerOffset = 2;

// Text form, because the app reports its namespace inodes as words of its line.
std::string inode(unsigned long value)
{
    return std::to_string(value);
}

/* The space's processes as its apps see them, against the root namespace's
 * count of the processes in the space's pid namespace. */
void checkProcessesSeen(Step &step, const App &app, pid_t init, size_t expected)
{
    // Two independent views are compared: the pids in the app's own /proc, and the root
    // namespace's count of processes whose pid namespace is that of init. Both must equal the
    // expected number, which includes the init itself.
    std::set<int> seen = pidsSeenBy(app.pid);
    int counted = processesInPidNamespace(nsInode(init, "pid"));
    std::string list;
    for (int pid : seen)
        list += (list.empty() ? "" : ",") + std::to_string(pid);
    note(step, app.label + " sees pids " + list + " in its /proc");
    // Equal counts alone could hide a wrong set, so pid 1 (the space's init) and the pid the app
    // reported for itself must also be among those seen.
    check(step,
          seen.size() == expected && static_cast<int>(seen.size()) == counted &&
              seen.count(1) == 1 && seen.count(atoi(wordOf(app.line, "pid").c_str())) == 1,
          app.label + " sees only its space's " + std::to_string(counted) + " processes (" + list +
              ")");
}

/* Both users' storage in the space's own mount table, as in the root
 * namespace's (owners keep the users apart), and its own /proc. */
void checkSpaceMounts(Step &step, int space, pid_t init)
{
    // Pid 0 selects the root namespace's own table here, as it does for nsInode() in
    // checkAppInRoot().
    std::vector<Mount> mounts = mountsOf(init);
    std::vector<Mount> rootMounts = mountsOf(0);
    for (const char *kind : {"/data/user/", "/data/media/"}) {
        for (int userId : {10, 11}) {
            std::string point = kind + std::to_string(userId);
            std::optional<Mount> here = mountAt(mounts, point, "ecryptfs");
            std::optional<Mount> there = mountAt(rootMounts, point, "ecryptfs");
            // The same device number on both sides means one eCryptfs instance seen from two
            // namespaces, not a second mount of the same folder. Both lookups are tested before
            // either is dereferenced.
            check(step, here && there && here->device == there->device,
                  "space " + std::to_string(space) + " mounts " + point +
                      ": the root namespace's eCryptfs");
        }
    }
    check(step, mountAt(mounts, "/proc", "proc").has_value(),
          "space " + std::to_string(space) + " has a /proc of its own");
}

} // namespace

// Compares three accounts of the placement: the server's "started" line, the app's own line and
// the inodes of the space's init. An empty read skips the check of the text, for callers that test
// it themselves.
void checkAppInSpace(Step &step, const App &app, int space, const std::string &read)
{
    const std::string who = app.label + " (uid " + std::to_string(app.uid) + ")";
    // Without a pid and a report, the later checks would only fail for want of words, so the
    // function stops after this one failure, which shows the server's reason.
    if (!check(step, app.pid > 0 && app.line.count("pid") == 1,
               who + " started and reported (" + wordOf(app.started, "reason") + ")"))
        return;
    pid_t init = spaceInit(space);
    auto word = [&](const char *key) { return wordOf(app.line, key); };
    check(step,
          wordOf(app.started, "pid-ns") == "space" && wordOf(app.started, "mnt-ns") == "space",
          who + " placed by the server: pid-ns=" + wordOf(app.started, "pid-ns") +
              " mnt-ns=" + wordOf(app.started, "mnt-ns"));
    // init must be tested first: 0 stands for the root namespace in these lookups, so an absent
    // init could otherwise be compared with the wrong namespaces.
    check(step,
          init > 0 && word("pid-ns") == inode(nsInode(init, "pid")) &&
              word("mnt-ns") == inode(nsInode(init, "mnt")),
          who + " in the pid and mount namespaces of space " + std::to_string(space) + "'s init " +
              std::to_string(init));
    // Pid 1 belongs to the space's init, so an app placed in the space must see itself under a
    // higher number.
    check(step,
          word("self") == "ok" && atoi(word("pid").c_str()) > 1 && word("in-namespace") == "1",
          who + ": /proc/self is its own pid " + word("pid") + " (>1), inNamespace() true");
    check(step, word("uid") == std::to_string(app.uid), who + " runs as its uid");
    check(step, word("fds") == "-", who + " holds no descriptor beyond 0-2: " + word("fds"));
    if (!read.empty())
        check(step, word("read") == read, who + " read " + read + ": " + word("read"));
}

// The counterpart of checkAppInSpace(): the same words are compared, but with the root namespaces'
// inodes, and in-namespace must be 0.
void checkAppInRoot(Step &step, const App &app)
{
    const std::string who = app.label + " (uid " + std::to_string(app.uid) + ")";
    if (!check(step, app.pid > 0 && app.line.count("pid") == 1, who + " started and reported"))
        return;
    check(step,
          wordOf(app.started, "pid-ns") == "root" && wordOf(app.started, "mnt-ns") == "root" &&
              wordOf(app.line, "pid-ns") == inode(nsInode(0, "pid")) &&
              wordOf(app.line, "mnt-ns") == inode(nsInode(0, "mnt")) &&
              wordOf(app.line, "in-namespace") == "0",
          who + " stays in the root pid and mount namespaces");
    check(step, wordOf(app.line, "fds") == "-",
          who + " holds no descriptor beyond 0-2: " + wordOf(app.line, "fds"));
}

void appsStep(Day &day, Step &step)
{
    // The three apps started with --stay are still alive when the processes are counted below, so
    // the totals there depend on this list. The write comes before the read in the arguments, and
    // the text read back is what checkAppInSpace() compares.
    App &notes10 = startApp(day, "notes app of user 10", appUid(10), kSeinfo, kNotesPackage,
                            "--write " + notePath(10) + " " + noteText(10) + " --read " +
                                notePath(10) + " --stay");
    App &notes11 = startApp(day, "notes app of user 11", appUid(11), kSeinfo, kNotesPackage,
                            "--write " + notePath(11) + " " + noteText(11) + " --read " +
                                notePath(11) + " --stay");
    /* Another app of user 10, which tries user 11's note: the owner's mode
     * keeps it out although the storage is mounted in its space. */
    App &reader10 = startApp(day, "reader app of user 10", appUid(10, kReaderOffset), kSeinfo,
                             kReaderPackage, "--read " + notePath(11) + " --stay");
    // It has user 10's uid range and the same seinfo as the others, so its package is what sets it
    // apart for placement in the root namespaces.
    App &dialer =
        startApp(day, "dialer of user 10", appUid(10, kDialerOffset), kSeinfo, kDialerPackage, "");

    // Looked up after the starts, since starting the users' apps is what brings the spaces up.
    pid_t init10 = spaceInit(10);
    pid_t init11 = spaceInit(11);
    day.firstInit10 = init10;
    check(step, init10 > 0 && init11 > 0 && init10 != init11,
          "spaces 10 and 11 created (inits " + std::to_string(init10) + ", " +
              std::to_string(init11) + ")");
    checkAppInSpace(step, notes10, 10, noteText(10));
    checkAppInSpace(step, notes11, 11, noteText(11));
    // No text is passed because this read has to fail; the next check expects "-" in its place.
    checkAppInSpace(step, reader10, 10);
    check(step, wordOf(reader10.line, "read") == "-",
          "reader app of user 10 cannot read user 11's note");
    checkAppInRoot(step, dialer);

    std::string plain;
    // readFile() is tested first, so text left in plain from user 10 cannot count as user 11's
    // note.
    for (int userId : {10, 11})
        check(step, readFile(notePath(userId), &plain) && plain == noteText(userId),
              "the root namespace reads user " + std::to_string(userId) +
                  "'s note in plain through the same mount");
    // Space 10 holds its init, the notes app and the reader, which makes 3; space 11 holds its
    // init and the notes app, which makes 2. The dialer is in the root namespaces and counts in
    // neither, so another staying app here changes these numbers.
    checkProcessesSeen(step, notes10, init10, 3);
    checkProcessesSeen(step, notes11, init11, 2);
    checkSpaceMounts(step, 10, init10);
    checkSpaceMounts(step, 11, init11);

    for (const auto &space : {std::make_pair(10, init10), std::make_pair(11, init11)}) {
        // The spaces at both ends delimit the numbers: "code=-6" cannot match "code=-60", and
        // "arg2=10 " cannot match "arg2=100 ". arg1 is the init's pid and arg2 the space.
        std::string args =
            " arg1=" + std::to_string(space.second) + " arg2=" + std::to_string(space.first) + " ";
        check(step,
              !recordLines(day, "code=-6" + args).empty() &&
                  !recordLines(day, "code=-20" + args).empty(),
              "space " + std::to_string(space.first) +
                  "'s creation sent mntbndnet_uid and netns_connect_setup for init " +
                  std::to_string(space.second) + " (record)");
    }
    // The read word is looked up with count() and at() because app points to a const App, whose
    // map has no usable operator[].
    for (const App *app : {&notes10, &notes11, &reader10, &dialer})
        note(step, app->label + ": started in " + wordOf(app->started, "us") + " us, pid " +
                       std::to_string(app->pid) + " (" + wordOf(app->line, "pid") +
                       " as it sees itself)" +
                       (app->line.count("read") != 0 ? ", read " + app->line.at("read") : ""));
    showSpaces(day, step);
    std::map<int, std::string> listed = spacesListed(day);
    // The size is compared first, because listed[10] and listed[11] would insert empty entries for
    // absent spaces and so change the count.
    check(step, listed.size() == 2 && listed[10] == "live" && listed[11] == "live",
          "zv-spaces lists spaces 10 and 11, both live");
}

} // namespace zvday
