/*
 * User 10 is removed: stopped as before (space torn down, storage locked),
 * then its keys destroyed on disk (ecryptfs_overwrite), so that no
 * authentication data opens the storage again. Within a bounded wait the
 * kernel holds no key of the user any more.
 */
#include "day.h"

#include <sys/stat.h>
#include <unistd.h>

#include <libnamespaces.h>

namespace zvday {
namespace {

constexpr int kKeysGoneMs = 10000;

/* Keys of user 10 that root may view: its keyrings and whatever the
 * permission mask lets /proc/keys show. */
std::vector<std::string> keysOfUser10()
{
    std::vector<std::string> found;
    for (const std::string &description : keyDescriptions()) {
        if (description == "u10" || description.compare(0, 4, "u10_") == 0)
            found.push_back(description);
    }
    return found;
}

} // namespace

void removeUserStep(Day &day, Step &step)
{
    for (App &app : day.apps) {
        std::string ended;
        if (app.running && app.uid / 100000 == 10)
            check(step, stopApp(day, app, &ended), app.label + " ended");
    }
    pid_t init10 = spaceInit(10);
    check(step, free_namespace(10), "free_namespace(10)");
    check(step, goneWithin(init10, kInitGoneMs),
          "space 10's init " + std::to_string(init10) + " is gone");
    int rc = ecryptfs_unmount("10");
    check(step, rc == 0, "ecryptfs_unmount(10): " + std::to_string(rc));
    checkStorageGone(step, 10);

    std::string before;
    readFile(payloadPath(10), &before);
    rc = ecryptfs_overwrite("10");
    check(step, rc == 0, "ecryptfs_overwrite(10): " + std::to_string(rc));
    std::string after;
    struct stat st;
    check(step,
          readFile(payloadPath(10), &after) && !after.empty() && after.size() == before.size() &&
              after.find_first_not_of('\xff') == std::string::npos &&
              stat(payloadPath(10).c_str(), &st) == 0 && st.st_uid == kSystemUid,
          "the payload file keeps its " + std::to_string(after.size()) +
              " bytes, every one 0xff, owner 1000");
    for (const std::string &line : hexLines(after, 16))
        note(step, "payloads now: " + line);
    User &u10 = user(day, 10);
    rc = ecryptfs_mount("10", "0", u10.sigs[0].c_str(), u10.sigs[1].c_str(), u10.sigs[2].c_str(),
                        u10.sigs[3].c_str(), u10.password.c_str());
    check(step, rc == kWrongAuthentication,
          "the last password no longer unlocks: " + std::to_string(rc));
    /* The refused mount left its fresh keyring: the platform locks again. */
    check(step, ecryptfs_unmount("10") == 0 && !mountAt(mountsOf(0), "/data/user/10"),
          "nothing of user 10 mounted");

    showSpaces(day, step);
    std::map<int, std::string> listed = spacesListed(day);
    check(step, listed.count(10) == 0 && listed[11] == "live", "zv-spaces: space 10 is gone");

    /* Keys go when their last reference does (the kernel's key collector
     * runs soon after): bounded. */
    long long deadline = nowMs() + kKeysGoneMs;
    long expected = day.keysAfterUnlock - kKeysPerUser;
    while ((!keysOfUser10().empty() || keysOwnedBy(0) != expected) && nowMs() < deadline)
        usleep(20000);
    std::vector<std::string> left = keysOfUser10();
    std::string names;
    for (const std::string &name : left)
        names += " " + name;
    check(step, left.empty(),
          "no key of user 10 in /proc/keys:" + (names.empty() ? " none" : names));
    check(step, keysOwnedBy(0) == expected,
          "root owns " + std::to_string(keysOwnedBy(0)) + " keys (/proc/key-users), user 10's " +
              std::to_string(kKeysPerUser) + " fewer than after both unlocked (" +
              std::to_string(day.keysAfterUnlock) + ")");
}

} // namespace zvday
