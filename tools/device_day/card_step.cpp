/*
 * User 10's card directory: named under both card paths, encrypted through
 * the namespace service (the request carries the two key signatures derived
 * from the user's salt file, and the authentication data, which the
 * stand-in keeps out of its record), bind-mounted in place of the card's
 * root inside the user's space, read by an app there, and wiped.
 *
 * Debian's kernels have no ecryptfs_vfat, so the card's encryption itself
 * is the namespace service's, here a stand-in: it records the mount,
 * unmount and wipe requests and answers SVC_DONE, mounting and removing
 * nothing. The library's own wipe then removes the directory.
 */
#include "day.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <libnamespaces.h>
#include <settings.h>

namespace zvday {
namespace {

constexpr const char kSerial[] = "ZVDAY0001";
constexpr const char kCardText[] = "hello-from-the-card";
constexpr mode_t kSaltMode = 0400;
constexpr size_t kSaltBytes = 32;
constexpr size_t kSignatureBytes = 8;
constexpr int kExitPlaced = 0;
constexpr int kExitNotPlaced = 1;
constexpr int kExitNotBound = 2;

const unsigned char kFekekConstant[ZV_SIGNATURE_CONSTANT_LENGTH] = ZV_FEKEK_SIGNATURE_CONSTANT_INIT;
const unsigned char kFnekConstant[ZV_SIGNATURE_CONSTANT_LENGTH] = ZV_FNEK_SIGNATURE_CONSTANT_INIT;

/* The signature as the namespace service would derive it from the salt:
 * the first 8 bytes of SHA-256(constant, label, user, salt, constant). */
std::string expectedSignature(const char *label, const unsigned char *constant,
                              const std::string &user, const std::string &salt)
{
    std::string input(reinterpret_cast<const char *>(constant), ZV_SIGNATURE_CONSTANT_LENGTH);
    input += label;
    input += user;
    input += salt;
    input.append(reinterpret_cast<const char *>(constant), ZV_SIGNATURE_CONSTANT_LENGTH);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(input.data()), input.size(), digest);
    char hex[2 * kSignatureBytes + 1];
    for (size_t i = 0; i < kSignatureBytes; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

std::string taken(char *text)
{
    std::string value = text != nullptr ? text : "(null)";
    free(text);
    return value;
}

int exitStatusOf(pid_t child)
{
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* In a process of space 10 placed as an app's is: a helper joins the pid
 * namespace and forks, the child joins the mount namespace and binds. The
 * bind lands in the space, not in the root namespace. (The library mounts
 * through /proc/self/fd/N, which the space's own /proc offers only to a
 * process of the space's pid namespace.) */
int bindInSpace()
{
    pid_t helper = fork();
    if (helper == 0) {
        if (!set_namespace(appUid(10), kPidNs, kSeinfo, kNotesPackage))
            _exit(kExitNotPlaced);
        pid_t child = fork();
        if (child == 0) {
            if (!set_namespace(appUid(10), kMntNs, kSeinfo, kNotesPackage))
                _exit(kExitNotPlaced);
            _exit(bind_mount_removable_dir(10) == 1 ? kExitPlaced : kExitNotBound);
        }
        _exit(exitStatusOf(child) & 0xff);
    }
    return exitStatusOf(helper);
}

} // namespace

void cardStep(Day &day, Step &step)
{
    const std::string name = std::string("/_zv_") + kSerial + "_10";
    const std::string dir = kCard + name;
    const std::string internalDir = kInternalCard + name;
    check(step, has_removable_storage() == 1, "has_removable_storage()");
    check(step, is_data_tmpfs_mounted() == 0, "is_data_tmpfs_mounted() is 0: /data is ext4");
    check(step, taken(get_removable_user_dir("10")) == dir, "get_removable_user_dir(10): " + dir);
    check(step, taken(get_internal_removable_user_dir("10")) == internalDir,
          "get_internal_removable_user_dir(10): " + internalDir);

    /* The card service makes the user's directory (the stand-in does not). */
    const std::string outside = std::string(kInternalCard) + "/keep.txt";
    bool made = mkdir(internalDir.c_str(), 0755) == 0 &&
                writeFile(internalDir + "/hello.txt", kCardText) &&
                writeFile(outside, "not-the-users") &&
                symlink(outside.c_str(), (internalDir + "/link-out").c_str()) == 0;
    check(step, made, "the user's directory on the card with a file and a link out of it");

    User &u10 = user(day, 10);
    int rc = ecryptfsMountRemovable(10, u10.password.c_str());
    check(step, rc == 0, "ecryptfsMountRemovable(10): " + std::to_string(rc));
    std::string salt;
    struct stat st;
    bool saltOk = readFile("/data/system/users/10/.Zenvola/salt_removable", &salt) &&
                  stat("/data/system/users/10/.Zenvola/salt_removable", &st) == 0 &&
                  salt.size() == kSaltBytes && (st.st_mode & 07777) == kSaltMode;
    check(step, saltOk, "the salt file: 32 bytes, mode 0400");
    std::string fekek = expectedSignature("fekek", kFekekConstant, "10", salt);
    std::string fnek = expectedSignature("fnek", kFnekConstant, "10", salt);
    std::string expected = "text=10\\x20" + fekek + "\\x20" + fnek +
                           "\\x20<hidden:" + std::to_string(u10.password.size()) + "> ";
    std::vector<std::string> mounts =
        recordLines(day, "code=" + std::to_string(ZV_HELPER_MOUNT_REMOVABLE) + " ");
    check(step, mounts.size() == 1 && mounts[0].find(expected) != std::string::npos,
          "the mount request carried user 10, its two signatures (" + fekek + ", " + fnek +
              ") and the authentication data, which the record shows only as its length");
    if (!mounts.empty())
        note(step, mounts.back().substr(0, mounts.back().find(" uid=")));
    rc = ecryptfsMountRemovable(10, u10.password.c_str());
    mounts = recordLines(day, "code=" + std::to_string(ZV_HELPER_MOUNT_REMOVABLE) + " ");
    check(step, rc == 0 && mounts.size() == 2 && mounts[1].find(expected) != std::string::npos,
          "a second request sends the same signatures");

    check(step, bindInSpace() == kExitPlaced,
          "bind_mount_removable_dir(10) in a process of space 10");
    pid_t init10 = spaceInit(10);
    pid_t init11 = spaceInit(11);
    std::optional<Mount> inSpace = mountAt(mountsOf(init10), kCard);
    std::optional<Mount> inRoot = mountAt(mountsOf(0), kCard);
    std::optional<Mount> inOther = mountAt(mountsOf(init11), kCard);
    check(step, inSpace && inSpace->root == name,
          "space 10 sees its directory at /storage/card (mount root " +
              (inSpace ? inSpace->root : std::string("-")) + ")");
    check(step, inRoot && inRoot->root == "/" && inOther && inOther->root == "/",
          "the root namespace and space 11 keep the whole card there");
    App &reader = startApp(day, "notes app of user 10 on the card", appUid(10), kSeinfo,
                           kNotesPackage, "--read /storage/card/hello.txt");
    checkAppInSpace(step, reader, 10, kCardText);
    note(step, reader.label + " read /storage/card/hello.txt: " + wordOf(reader.line, "read"));

    rc = ecryptfsUnmountRemovable(10);
    std::vector<std::string> unmounts =
        recordLines(day, "code=" + std::to_string(ZV_HELPER_UNMOUNT_REMOVABLE) + " ");
    check(step,
          rc == 0 && unmounts.size() == 1 && unmounts[0].find("text=10 ") != std::string::npos,
          "ecryptfsUnmountRemovable(10) sent the unmount request: " + std::to_string(rc));
    rc = wipeRemovableUserDir(10);
    std::vector<std::string> wipes =
        recordLines(day, "code=" + std::to_string(ZV_HELPER_WIPE_REMOVABLE) + " ");
    check(step, rc == 0 && wipes.size() == 1 && wipes[0].find("text=10 ") != std::string::npos,
          "wipeRemovableUserDir(10) sent the wipe request: " + std::to_string(rc));
    rc = wipe_removable_user_dir("10");
    check(step, rc == 0, "wipe_removable_user_dir(10): " + std::to_string(rc));
    std::string kept;
    check(step,
          access(dir.c_str(), F_OK) != 0 && errno == ENOENT &&
              access(internalDir.c_str(), F_OK) != 0,
          "the user's directory is gone under both card paths");
    check(step, readFile(outside, &kept) && kept == "not-the-users",
          "the link inside was removed as a link: its target outside is intact");
}

} // namespace zvday
