/*
 * The storage daemon's part of the day: both users unlock, user 10 changes
 * its password while unlocked, and later unlocks again. Mounts are checked
 * in the mount tables of the root namespace and of the spaces, keys in
 * /proc/keys and /proc/key-users, payload files by their bytes and owners.
 */
#include "day.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libnamespaces.h>

namespace zvday {
namespace {

constexpr mode_t kPayloadMode = 0400;

int mountUser(const User &user, const std::string &password)
{
    return ecryptfs_mount(user.text.c_str(), "0", user.sigs[0].c_str(), user.sigs[1].c_str(),
                          user.sigs[2].c_str(), user.sigs[3].c_str(), password.c_str());
}

std::string mediaFile(int userId)
{
    return "/data/media/" + std::to_string(userId) + "/backup.txt";
}

std::string mediaText(int userId)
{
    return "media-of-user-" + std::to_string(userId);
}

/* The user's two eCryptfs mounts in that mount table, each with the
 * signatures of its slots; in a space, the very file systems the root
 * namespace has mounted there (not a copy left from an earlier mount). */
void checkMounted(Step &step, const User &user, pid_t pid, const std::string &where)
{
    std::vector<Mount> mounts = mountsOf(pid);
    std::vector<Mount> rootMounts = mountsOf(0);
    std::optional<Mount> data = mountAt(mounts, "/data/user/" + user.text, "ecryptfs");
    std::optional<Mount> media = mountAt(mounts, "/data/media/" + user.text, "ecryptfs");
    std::optional<Mount> rootData = mountAt(rootMounts, "/data/user/" + user.text, "ecryptfs");
    std::optional<Mount> rootMedia = mountAt(rootMounts, "/data/media/" + user.text, "ecryptfs");
    check(step,
          data && media && rootData && rootMedia && data->device == rootData->device &&
              media->device == rootMedia->device,
          where + ": the user's mounts are the root namespace's (devices " +
              (data ? data->device : "-") + ", " + (media ? media->device : "-") + ")");
    check(step,
          data && data->options.find("ecryptfs_sig=" + user.sigs[0]) != std::string::npos &&
              data->options.find("ecryptfs_fnek_sig=" + user.sigs[1]) != std::string::npos,
          where + ": /data/user/" + user.text +
              " is eCryptfs with the signatures of slots 1 and 2");
    check(step,
          media && media->options.find("ecryptfs_sig=" + user.sigs[2]) != std::string::npos &&
              media->options.find("ecryptfs_fnek_sig=" + user.sigs[3]) != std::string::npos,
          where + ": /data/media/" + user.text +
              " is eCryptfs with the signatures of slots 3 and 4");
}

bool keyringListed(const std::string &name)
{
    for (const std::string &description : keyDescriptions("keyring")) {
        if (description == name)
            return true;
    }
    return false;
}

void checkPayloadFile(Step &step, int userId)
{
    struct stat st;
    bool there = stat(payloadPath(userId).c_str(), &st) == 0;
    check(step,
          there && (st.st_mode & 07777) == kPayloadMode && st.st_uid == kSystemUid &&
              st.st_gid == kSystemUid && st.st_size > 0,
          payloadPath(userId) + " is 0400 1000:1000 and not empty");
}

/* What the platform's package installer makes for an app once the storage
 * is mounted: its data directory, owned by the app alone. */
bool makeAppDataDir(int userId)
{
    std::string dir = appDataDir(userId);
    int uid = appUid(userId);
    return (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) && chown(dir.c_str(), uid, uid) == 0;
}

} // namespace

void unlockStep(Day &day, Step &step)
{
    long before = keysOwnedBy(0);
    for (User &user : day.users) {
        int rc = mountUser(user, user.password);
        check(step, rc == 0,
              "ecryptfs_mount(" + user.text + ") with its own password: " + std::to_string(rc));
        checkMounted(step, user, 0, "root namespace");
        checkPayloadFile(step, user.id);
        check(step, keyringListed("u" + user.text), "keyring u" + user.text + " in /proc/keys");
        check(step, makeAppDataDir(user.id), "the notes app's directory " + appDataDir(user.id));
        check(step, writeFile(mediaFile(user.id), mediaText(user.id)),
              "a media file written in plain to " + mediaFile(user.id));
    }
    day.keysAfterUnlock = keysOwnedBy(0);
    /* The slot keys carry no view permission: /proc/keys shows only the
     * keyrings, /proc/key-users counts them all (the user keyrings of root
     * come with the first unlock). */
    check(step, day.keysAfterUnlock - before >= 2 * kKeysPerUser,
          "root owns " + std::to_string(day.keysAfterUnlock - before) +
              " more keys (/proc/key-users), at least a keyring and five keys per user");
    note(step, "keys of root: " + std::to_string(before) + " before, " +
                   std::to_string(day.keysAfterUnlock) + " after");
    for (const Mount &mount : mountsOf(0)) {
        if (mount.type == "ecryptfs")
            note(step, mount.point + " ecryptfs " + mount.options.substr(0, 80) + "...");
    }
}

void passwordStep(Day &day, Step &step)
{
    User &u10 = user(day, 10);
    const std::string newPassword = "correct-horse-battery-10b";
    readFile(payloadPath(10), &day.payload10);
    int rc = ecryptfs_update(u10.text.c_str(), "0", u10.sigs[0].c_str(), u10.sigs[1].c_str(),
                             u10.sigs[2].c_str(), u10.sigs[3].c_str(), newPassword.c_str());
    check(step, rc == 0, "ecryptfs_update(10) while unlocked: " + std::to_string(rc));
    std::string after;
    check(step,
          readFile(payloadPath(10), &after) && after != day.payload10 &&
              after.size() == day.payload10.size(),
          "the payload file rewrapped in place (" + std::to_string(after.size()) +
              " bytes, changed)");
    checkPayloadFile(step, 10);
    checkMounted(step, u10, 0, "root namespace");
    std::string plain;
    check(step, readFile(mediaFile(10), &plain) && plain == mediaText(10),
          "the mounted storage stays readable in plain");
    check(step, keyringListed("u10"), "keyring u10 still in /proc/keys");
    for (const std::string &line : hexLines(day.payload10, 16))
        note(step, "payloads before: " + line);
    for (const std::string &line : hexLines(after, 16))
        note(step, "payloads after:  " + line);
    u10.oldPassword = u10.password;
    u10.password = newPassword;
}

void relockStep(Day &day, Step &step)
{
    User &u10 = user(day, 10);
    int rc = mountUser(u10, u10.oldPassword);
    check(step, rc == kWrongAuthentication,
          "ecryptfs_mount(10) with the old password refused: " + std::to_string(rc));
    check(step, !mountAt(mountsOf(0), "/data/user/10"),
          "nothing mounted at /data/user/10 after the refusal");
    rc = mountUser(u10, u10.password);
    check(step, rc == 0, "ecryptfs_mount(10) with the new password: " + std::to_string(rc));
    checkMounted(step, u10, 0, "root namespace");
    /* Space 11 existed before this mount: it arrives there through the
     * propagation from the root namespace's shared /data. */
    pid_t init11 = spaceInit(11);
    checkMounted(step, u10, init11, "space 11 (init " + std::to_string(init11) + ")");
    std::string plain;
    check(step, readFile(mediaFile(10), &plain) && plain == mediaText(10),
          "the media file reads back in plain");

    App &app = startApp(day, "notes app of user 10 again", appUid(10), kSeinfo, kNotesPackage,
                        "--read " + notePath(10));
    checkAppInSpace(step, app, 10, noteText(10));
    note(step, app.label + " read " + wordOf(app.line, "read") + " in the new space 10");
    pid_t init10 = spaceInit(10);
    check(step, init10 > 0 && init10 != day.firstInit10,
          "space 10 created anew (init " + std::to_string(init10) + ", before " +
              std::to_string(day.firstInit10) + ")");
    checkMounted(step, u10, init10, "the new space 10");
    showSpaces(day, step);
}

void checkStorageGone(Step &step, int userId)
{
    std::vector<std::pair<std::string, pid_t>> tables = {{"root namespace", 0}};
    for (const auto &space : liveSpaces())
        tables.push_back({"space " + std::to_string(space.first), space.second});
    for (const auto &table : tables) {
        std::vector<Mount> mounts = mountsOf(table.second);
        for (const char *kind : {"/data/user/", "/data/media/"}) {
            std::string point = kind + std::to_string(userId);
            check(step, !mounts.empty() && !mountAt(mounts, point),
                  table.first + ": nothing mounted at " + point);
        }
    }
}

} // namespace zvday
