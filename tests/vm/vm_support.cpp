/*
 * Lets the tests inspect and reset the kernel state they depend on: the mount table, the user
 * keyring and the files below a mount. Nothing is cached, so each question reads /proc/mounts or
 * searches the keyring again and sees the effect of the previous call. Listing and removing a tree
 * share one recursive scan. Removal does not unmount, so a caller detaches a path before removing
 * it. Failures come back as false, -1 or an empty result, except that missing random bytes abort
 * the process.
 */
#include "vm_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <memory>

namespace zvvm {

namespace {

/* A path is mounted over at most a few times by one test; more tries than
 * that means detaching does not work, and the test must not spin. */
constexpr int kMaxDetachTries = 16;
constexpr size_t kReadChunk = 65536;

long keyctlSearch(long keyring, const char *type, const char *description)
{
    // The final 0 names no destination keyring, so the search does not link what it finds anywhere
    // else.
    return syscall(SYS_keyctl, KEYCTL_SEARCH, keyring, type, description, 0L);
}

/* /proc/mounts escapes space, tab, newline and backslash as \ooo. */
std::string unescapeMountField(const char *field)
{
    std::string out;
    for (const char *p = field; *p != '\0'; ++p) {
        // Decodes "\040" as 0 * 64 + 4 * 8 + 0 = 32, a space. The tests run left to right and stop
        // at the terminating null, so a short tail is copied unchanged.
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7' &&
            p[3] >= '0' && p[3] <= '7') {
            out += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
            continue;
        }
        out += *p;
    }
    return out;
}

// Appends a directory before its contents, an order removeTree relies on. Paths stay relative to
// root. A directory that cannot be opened adds no children, and links are listed but not followed,
// because lstat decides the type.
void scanInto(const std::string &root, const std::string &relative, std::vector<LowerFile> *out)
{
    std::string dirPath = relative.empty() ? root : root + "/" + relative;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(dirPath.c_str()), closedir);
    if (!dir)
        return;
    while (struct dirent *entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string rel = relative.empty() ? name : relative + "/" + name;
        std::string full = root + "/" + rel;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            continue;
        LowerFile file{rel, name, S_ISDIR(st.st_mode), ""};
        if (S_ISREG(st.st_mode))
            readFile(full, &file.bytes);
        out->push_back(file);
        if (S_ISDIR(st.st_mode))
            scanInto(root, rel, out);
    }
}

} // namespace

bool inGuest()
{
    const char *value = getenv(kGuestVariable);
    return value != nullptr && strcmp(value, "1") == 0;
}

long findUserKeyring(const std::string &description)
{
    long serial = keyctlSearch(KEY_SPEC_USER_KEYRING, "keyring", description.c_str());
    return serial > 0 ? serial : -1;
}

void unlinkUserKeyrings(const std::string &description)
{
    /* A search finds one link at a time; each unlink removes it. */
    for (int i = 0; i < kMaxDetachTries; ++i) {
        long serial = findUserKeyring(description);
        if (serial < 0)
            return;
        // Stops on failure, since the next search would find the same keyring again.
        if (syscall(SYS_keyctl, KEYCTL_UNLINK, serial, (long)KEY_SPEC_USER_KEYRING) != 0)
            return;
    }
}

std::vector<MountEntry> readMounts()
{
    std::vector<MountEntry> mounts;
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen("/proc/mounts", "re"), fclose);
    if (!file)
        return mounts;
    char line[4096];
    while (fgets(line, sizeof line, file.get()) != nullptr) {
        char source[1024], target[1024], type[256], options[2048];
        // Each width is one less than its buffer, leaving room for the terminating null. Lines
        // without four fields are skipped.
        if (sscanf(line, "%1023s %1023s %255s %2047s", source, target, type, options) != 4)
            continue;
        mounts.push_back({unescapeMountField(source), unescapeMountField(target), type, options});
    }
    return mounts;
}

bool isMountPoint(const std::string &path)
{
    return !mountAt(path).target.empty();
}

int mountCount(const std::string &path)
{
    int count = 0;
    for (const MountEntry &entry : readMounts())
        count += entry.target == path ? 1 : 0;
    return count;
}

// Later mounts come later in the table, so keeping the last match gives the topmost layer. Without
// a match the entry stays empty, which isMountPoint relies on.
MountEntry mountAt(const std::string &path)
{
    MountEntry found;
    for (const MountEntry &entry : readMounts()) {
        if (entry.target == path)
            found = entry;
    }
    return found;
}

// Each round takes off one layer, even a busy one, and the table is read again before the next.
void detachAll(const std::string &path)
{
    for (int i = 0; i < kMaxDetachTries && isMountPoint(path); ++i)
        umount2(path.c_str(), MNT_DETACH);
}

bool writeFile(const std::string &path, const std::string &data)
{
    // Fails if the last path component is a link, so test data is not written through one.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        // A write may take only part of the data; the next round continues after it.
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

bool readFile(const std::string &path, std::string *out)
{
    // Old contents must not survive a failed open and pass for the file's own.
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char buffer[kReadChunk];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        out->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

void removeTree(const std::string &path)
{
    struct stat st;
    // lstat keeps a link from being followed: the link is unlinked and its target left alone.
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        std::vector<LowerFile> entries;
        scanInto(path, "", &entries);
        /* Deepest first: children follow their directory in the scan. */
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            std::string full = path + "/" + it->relativePath;
            if (it->isDir)
                rmdir(full.c_str());
            else
                unlink(full.c_str());
        }
        rmdir(path.c_str());
        return;
    }
    unlink(path.c_str());
}

bool makeDir(const std::string &path, mode_t mode, uid_t uid, gid_t gid)
{
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    // The umask can reduce the mode given to mkdir, so it is set again here. A directory that
    // already existed gets the same owner and mode.
    return chown(path.c_str(), uid, gid) == 0 && chmod(path.c_str(), mode) == 0;
}

bool makeSystemUserDir(const std::string &userDir)
{
    return makeDir("/data/system", 0775, kSystemUid, kSystemUid) &&
           makeDir("/data/system/users", 0700, kSystemUid, kSystemUid) &&
           makeDir(userDir, 0700, kSystemUid, kSystemUid);
}

std::vector<LowerFile> scanTree(const std::string &dir)
{
    std::vector<LowerFile> entries;
    scanInto(dir, "", &entries);
    return entries;
}

bool contains(const std::string &haystack, const std::string &needle)
{
    // An empty needle would be found in any text, so it counts as not contained.
    return !needle.empty() && haystack.find(needle) != std::string::npos;
}

std::string randomText(size_t n)
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out(n, 'x');
    std::vector<unsigned char> raw(n);
    if (n > 0 && RAND_bytes(raw.data(), static_cast<int>(n)) != 1)
        abort();
    for (size_t i = 0; i < n; ++i)
        out[i] = kAlphabet[raw[i] % (sizeof kAlphabet - 1)];
    return out;
}

std::string markedLines(const std::string &marker, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += marker + " line " + std::to_string(i) + "\n";
    return text;
}

} // namespace zvvm
