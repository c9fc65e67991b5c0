/*
 * Helpers of the storage tests that run inside the test virtual machine:
 * the real kernel keyring, real eCryptfs mounts and the tmpfs /data the
 * machine's /init prepared.
 */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zvvm {

/* Set by the machine's /init; the tests mount over /data and refuse to run
 * anywhere else. */
constexpr const char *kGuestVariable = "ZV_VM_GUEST";
bool inGuest();

/* Prefix eCryptfs gives every name it encrypted with a file-name key. */
constexpr const char *kEncryptedNamePrefix = "ECRYPTFS_FNEK_ENCRYPTED.";

/* ---- kernel keyring (raw system calls) ---- */
/* Serial of the keyring linked into the user keyring under this
 * description, or -1. */
long findUserKeyring(const std::string &description);
/* Unlinks every keyring of that description from the user keyring. */
void unlinkUserKeyrings(const std::string &description);

/* ---- mounts ---- */
struct MountEntry {
    std::string source, target, type, options;
};
std::vector<MountEntry> readMounts();
bool isMountPoint(const std::string &path);
/* Number of mounts stacked on path. */
int mountCount(const std::string &path);
/* The entry mounted last on path, or an empty one. */
MountEntry mountAt(const std::string &path);
/* Lazily detaches every mount on path (bounded number of tries). */
void detachAll(const std::string &path);

/* ---- files ---- */
bool writeFile(const std::string &path, const std::string &data);
/* False when the file cannot be read. */
bool readFile(const std::string &path, std::string *out);
/* Removes path and everything below it; a missing path is fine. */
void removeTree(const std::string &path);
bool makeDir(const std::string &path, mode_t mode, uid_t uid, gid_t gid);
/* The system user, owner of /data/system and the folders below it. */
constexpr uid_t kSystemUid = 1000;
/* What the device's system prepares before it asks for a user's storage:
 * /data/system, its users folder and userDir below that. */
bool makeSystemUserDir(const std::string &userDir);

struct LowerFile {
    std::string relativePath; /* below the scanned directory */
    std::string name;         /* last component */
    bool isDir;
    std::string bytes;        /* raw contents of a regular file */
};
/* Every entry below dir, recursively, with the raw bytes of regular files. */
std::vector<LowerFile> scanTree(const std::string &dir);

bool contains(const std::string &haystack, const std::string &needle);

/* Random printable text of n characters (for passwords and markers). */
std::string randomText(size_t n);
/* count numbered lines, each with marker: plaintext to look for below a
 * mount. */
std::string markedLines(const std::string &marker, int count);

} // namespace zvvm
