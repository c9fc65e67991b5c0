/*
 * Stands between the program and libc: a wrapper here can record a call, answer it with an error,
 * or hand it to the next definition that dlsym finds. Tests arm switches through the setters, run
 * the operation, then read the recorded calls and flags, all kept in file-level variables without
 * a lock. A forked child therefore changes only its own copy. Where a wrapper asks both the fault
 * layer and a local switch, the fault layer comes first, except for renameat2, so a key call or
 * write failed there does not advance the local counters.
 */
#include "interpose.h"

#include "fault_layer.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/keyctl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <set>

namespace ecrtest {
namespace {

// Compared as a prefix. The trailing slash keeps out siblings such as "/data/system/users_old",
// and also the directory /data/system/users itself, whose descriptor path ends without a slash.
constexpr const char *kPayloadTree = "/data/system/users/";

std::vector<MountCall> gMountCalls;
std::vector<UnmountCall> gUnmountCalls;
std::vector<SetPermCall> gSetPermCalls;
// A multiset, because one path can be mounted more than once: two faked mounts on it take two
// unmounts before umount2 falls through to libc.
std::multiset<std::string> gFakedMounts;
// Counts key calls even while no failure is armed. A gKeyCallFailAt of 0 can never match, as the
// count is raised to at least 1 before it is compared.
int gKeyCalls = 0;
int gKeyCallFailAt = 0;
// Moves only while a write failure is armed, unlike gKeyCalls; write and writev share it.
int gPayloadWrites = 0;
int gPayloadWriteFailAt = 0;
bool gFailRename = false;
bool gFailLink = false;
bool gNoRenameat2 = false;
char gFailFsyncOf = 0; /* 'f' a file, 'd' a directory, in the payload tree */
// An empty path means disarmed, for this swap and for the mkdir swap. The targets may keep old
// text, which is why resetInterposer clears the paths alone.
std::string gSwapPath;
std::string gSwapTarget;
std::string gMkdirSwapPath;
std::string gMkdirSwapTarget;
bool gMkdirSwapped = false;
bool gInjected = false;

template <typename Function> Function real(const char *name)
{
    // RTLD_NEXT starts the search after this object, so a wrapper reaches libc's function. A plain
    // lookup could return the wrapper itself and recurse without end. The caller must give the
    // exact function type, since the cast checks nothing.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool isFakedType(const char *type)
{
    // A null type counts as not faked, so such a mount goes to the real call.
    return type != nullptr &&
           (strcmp(type, "ecryptfs") == 0 || strcmp(type, "ecryptfs_vfat") == 0);
}

bool isKeyCall(long number)
{
    return number == SYS_add_key || number == SYS_request_key || number == SYS_keyctl;
}

bool writesPayloadTree(int fd)
{
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // readlink adds no terminator; the size less one leaves room for the one written below. Pipes
    // and sockets yield texts such as "pipe:[123]", which fail the prefix test.
    ssize_t length = readlink(link, target, sizeof(target) - 1);
    if (length <= 0)
        return false;
    target[length] = '\0';
    return strncmp(target, kPayloadTree, strlen(kPayloadTree)) == 0;
}

/* "/proc/self/fd/N" (how the library names a mount point it opened) as
 * the path of that directory; any other text as it is. */
std::string resolved(const char *path)
{
    if (path == nullptr)
        return "";
    char target[PATH_MAX];
    if (strncmp(path, "/proc/self/fd/", 14) != 0) {
        /* Where the kernel would mount: links followed. */
        return realpath(path, target) != nullptr ? target : path;
    }
    // The link is read once instead of being resolved as a path, which gives the directory's
    // present name even if it was renamed after it was opened.
    ssize_t length = readlink(path, target, sizeof(target) - 1);
    if (length <= 0)
        return path;
    target[length] = '\0';
    return target;
}

/* The worst moment of a swap: right before the mount call on that path. */
void swapNow(const char *target)
{
    // The comparison uses the resolved target, so gSwapPath must itself be free of links or it
    // never matches.
    if (gSwapPath.empty() || resolved(target) != gSwapPath)
        return;
    using Rename = int (*)(const char *, const char *);
    if (real<Rename>("rename")(gSwapPath.c_str(), (gSwapPath + ".real").c_str()) == 0)
        symlink(gSwapTarget.c_str(), gSwapPath.c_str());
    // Disarmed even when the rename failed, so the swap is tried once only.
    gSwapPath.clear();
}

/* The path a directory made by name, or by name below dirFd, gets: the
 * parent resolved (links and /proc/self/fd/N followed), the last name kept. */
std::string madePath(int dirFd, const char *name)
{
    std::string full = pathAt(dirFd, name);
    size_t slash = full.rfind('/');
    char parent[PATH_MAX];
    // The root case ends here: for "/x" the parent is the empty string, realpath refuses it and
    // the path is returned unchanged.
    if (slash == std::string::npos || realpath(full.substr(0, slash).c_str(), parent) == nullptr)
        return full;
    // With descriptor 7 open on /data/a, "/proc/self/fd/7/b" becomes "/data/a/b". The last name is
    // not resolved, so the result names the entry just made.
    return std::string(parent) + full.substr(slash);
}

void swapAfterMkdir(int dirFd, const char *name)
{
    if (gMkdirSwapPath.empty() || madePath(dirFd, name) != gMkdirSwapPath)
        return;
    using Rename = int (*)(const char *, const char *);
    // The flag is set only when both the rename and the link succeeded, so a test can tell a
    // completed swap from one that was merely armed.
    if (real<Rename>("rename")(gMkdirSwapPath.c_str(), (gMkdirSwapPath + ".moved").c_str()) == 0 &&
        symlink(gMkdirSwapTarget.c_str(), gMkdirSwapPath.c_str()) == 0)
        gMkdirSwapped = true;
    gMkdirSwapPath.clear();
}

bool fires(int *count, int failAt)
{
    // With failAt 3, calls one and two count up and pass, call three fires, and call four passes
    // again because the test is for equality. When disarmed, nothing is counted.
    if (failAt <= 0 || ++*count != failAt)
        return false;
    gInjected = true;
    return true;
}

} // namespace

void resetInterposer()
{
    gMountCalls.clear();
    gUnmountCalls.clear();
    gSetPermCalls.clear();
    gKeyCalls = 0;
    gKeyCallFailAt = 0;
    gPayloadWrites = 0;
    gPayloadWriteFailAt = 0;
    gFailRename = false;
    gFailLink = false;
    gNoRenameat2 = false;
    gFailFsyncOf = 0;
    gSwapPath.clear();
    gMkdirSwapPath.clear();
    gMkdirSwapped = false;
    gInjected = false;
}

void forgetFakedMounts()
{
    gFakedMounts.clear();
}

// These are references to the live lists: later calls extend what a caller holds, and
// resetInterposer empties it.
const std::vector<MountCall> &mountCalls() { return gMountCalls; }
const std::vector<UnmountCall> &unmountCalls() { return gUnmountCalls; }
const std::vector<SetPermCall> &setPermCalls() { return gSetPermCalls; }
int keyCallCount() { return gKeyCalls; }

void failNthKeyCall(int n)
{
    // Restarting the count makes n relative to this moment; keyCallCount starts from 0 again as
    // well.
    gKeyCalls = 0;
    gKeyCallFailAt = n;
    gInjected = false;
}

void failNthPayloadWrite(int n)
{
    gPayloadWrites = 0;
    gPayloadWriteFailAt = n;
    gInjected = false;
}

void failRename(bool on) { gFailRename = on; }
// Covers linkat and also renameat2, which arrives through syscall. failRename affects renameat
// alone.
void failLink(bool on) { gFailLink = on; }
void withoutRenameat2(bool on) { gNoRenameat2 = on; }
// Files and directories share one variable: arming one replaces the other, and switching either
// off disarms both.
void failFsyncOfFile(bool on) { gFailFsyncOf = on ? 'f' : 0; }
void failFsyncOfDirectory(bool on) { gFailFsyncOf = on ? 'd' : 0; }
void swapForLinkBeforeNextMount(const std::string &path, const std::string &target)
{
    gSwapPath = path;
    gSwapTarget = target;
}
void swapForLinkAfterNextMkdir(const std::string &path, const std::string &target)
{
    gMkdirSwapPath = path;
    gMkdirSwapTarget = target;
    gMkdirSwapped = false;
}
bool swappedAfterMkdir() { return gMkdirSwapped; }
bool injectedFailure() { return gInjected; }

} // namespace ecrtest

using namespace ecrtest;

extern "C" int mount(const char *source, const char *target, const char *type,
                     unsigned long flags, const void *data)
{
    if (!isFakedType(type)) {
        using Mount = int (*)(const char *, const char *, const char *, unsigned long,
                              const void *);
        return real<Mount>("mount")(source, target, type, flags, data);
    }
    // The swap must precede the recording, so that the record shows where the mount would land. A
    // target given as "/proc/self/fd/N" is then recorded as path + ".real", a plain name as the
    // link's target.
    swapNow(target);
    // Recorded before the mount point is checked, so the list also holds mounts that are then
    // answered with -1.
    gMountCalls.push_back({resolved(source), resolved(target), type, flags,
                           data ? static_cast<const char *>(data) : "", source ? source : "",
                           target ? target : ""});
    /* As the kernel: the mount point must be a directory. */
    struct stat st;
    if (target == nullptr || stat(target, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    // Stored resolved, while umount2 looks up its text as given; the unmount has to use the
    // directory's real path to find it.
    gFakedMounts.insert(resolved(target));
    return 0;
}

extern "C" int umount2(const char *target, int flags)
{
    // Every attempt is recorded, including those the real call then refuses.
    gUnmountCalls.push_back({target ? target : "", flags});
    auto faked = target ? gFakedMounts.find(target) : gFakedMounts.end();
    if (faked != gFakedMounts.end()) {
        // Erasing by iterator removes one entry; erasing by value would drop all mounts stacked on
        // the path.
        gFakedMounts.erase(faked);
        return 0;
    }
    using Umount2 = int (*)(const char *, int);
    return real<Umount2>("umount2")(target, flags);
}

extern "C" int umount(const char *target)
{
    // Calls the wrapper above, so a plain umount is recorded too, with flags 0.
    return umount2(target, 0);
}

/* Fails the call when the fault layer says so: the errno set and -1. */
#define ZV_FAULT(call, detail)                                                       \
    do {                                                                             \
        if (int zvFault_ = faultFor((call), __builtin_return_address(0),             \
                                    [&]() -> std::string { return (detail); })) {    \
            errno = zvFault_;                                                        \
            return -1;                                                               \
        }                                                                            \
    } while (0)

namespace {

const char *keyctlName(long operation)
{
    switch (operation) {
    case KEYCTL_UPDATE:
        return "KEYCTL_UPDATE";
    case KEYCTL_SETPERM:
        return "KEYCTL_SETPERM";
    case KEYCTL_UNLINK:
        return "KEYCTL_UNLINK";
    case KEYCTL_READ:
        return "KEYCTL_READ";
    default:
        return "KEYCTL_OTHER";
    }
}

std::string namesOf(int fromDir, const char *from, int toDir, const char *to)
{
    return pathAt(fromDir, from) + " -> " + pathAt(toDir, to);
}

} // namespace

extern "C" long syscall(long number, ...)
{
    va_list args;
    va_start(args, number);
    long a[6];
    // Six is the most a Linux system call takes. The number decides which of them mean something,
    // and pointers travel as long.
    for (long &arg : a)
        arg = va_arg(args, long);
    va_end(args);
    using Syscall = long (*)(long, ...);
    Syscall next = real<Syscall>("syscall");
    if (number == SYS_renameat2) {
        if (gFailLink || gNoRenameat2) {
            // Only the forced EIO counts as an injected failure. ENOSYS stands for a missing
            // feature and leaves gInjected as it was; if both switches are on, EIO wins.
            gInjected |= gFailLink;
            errno = gFailLink ? EIO : ENOSYS;
            return -1;
        }
        ZV_FAULT(FaultCall::Renameat2,
                 namesOf(static_cast<int>(a[0]), reinterpret_cast<const char *>(a[1]),
                         static_cast<int>(a[2]), reinterpret_cast<const char *>(a[3])) +
                     ((a[4] & RENAME_NOREPLACE) != 0 ? " noreplace" : ""));
    }
    if (number == SYS_add_key)
        ZV_FAULT(FaultCall::AddKey, std::string(reinterpret_cast<const char *>(a[0])));
    if (number == SYS_request_key)
        ZV_FAULT(FaultCall::RequestKey, std::string(reinterpret_cast<const char *>(a[0])));
    if (number == SYS_keyctl)
        ZV_FAULT(FaultCall::Keyctl, std::string(keyctlName(a[0])));
    if (!isKeyCall(number))
        return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    // With n = 2 the first key call reaches the kernel, the second gets EDQUOT without reaching
    // it, and the third passes. Key calls a test makes itself through syscall count as well.
    if (++gKeyCalls == gKeyCallFailAt) {
        gInjected = true;
        errno = EDQUOT;
        return -1;
    }
    long result = next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    // Recorded after the call, with its result, so a test can tell a permission change that took
    // effect from one the kernel refused.
    if (number == SYS_keyctl && a[0] == KEYCTL_SETPERM)
        gSetPermCalls.push_back({a[1], static_cast<unsigned long>(a[2]), result});
    return result;
}

extern "C" ssize_t write(int fd, const void *buffer, size_t length)
{
    ZV_FAULT(FaultCall::Write, descriptorPath(fd));
    // The order matters: the cheap switch test spares other writes the readlink, and the tree test
    // must come before fires, or unrelated writes would be counted.
    if (gPayloadWriteFailAt > 0 && writesPayloadTree(fd) &&
        fires(&gPayloadWrites, gPayloadWriteFailAt)) {
        errno = EIO;
        return -1;
    }
    using Write = ssize_t (*)(int, const void *, size_t);
    return real<Write>("write")(fd, buffer, length);
}

extern "C" ssize_t writev(int fd, const struct iovec *parts, int count)
{
    ZV_FAULT(FaultCall::Writev, descriptorPath(fd));
    // One writev counts as one write however many parts it has. With n = 2, a write followed by a
    // writev fails the writev.
    if (gPayloadWriteFailAt > 0 && writesPayloadTree(fd) &&
        fires(&gPayloadWrites, gPayloadWriteFailAt)) {
        errno = EIO;
        return -1;
    }
    using Writev = ssize_t (*)(int, const struct iovec *, int);
    return real<Writev>("writev")(fd, parts, count);
}

extern "C" int fsync(int fd)
{
    ZV_FAULT(FaultCall::Fsync, descriptorPath(fd));
    if (gFailFsyncOf != 0) {
        struct stat st;
        bool directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        // 'd' matches when the descriptor is a directory, 'f' when it is not. The path test then
        // limits the failure to the payload tree.
        if ((gFailFsyncOf == 'd') == directory && writesPayloadTree(fd)) {
            gInjected = true;
            errno = EIO;
            return -1;
        }
    }
    using Fsync = int (*)(int);
    return real<Fsync>("fsync")(fd);
}

extern "C" int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned));
        va_end(args);
    }
    ZV_FAULT(FaultCall::Open, std::string(path != nullptr ? path : ""));
    using Open = int (*)(const char *, int, ...);
    return real<Open>("open")(path, flags, mode);
}

extern "C" int openat(int dirFd, const char *name, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned));
        va_end(args);
    }
    ZV_FAULT(FaultCall::Openat, pathAt(dirFd, name));
    using Openat = int (*)(int, const char *, int, ...);
    return real<Openat>("openat")(dirFd, name, flags, mode);
}

extern "C" int fchmod(int fd, mode_t mode)
{
    ZV_FAULT(FaultCall::Fchmod, descriptorPath(fd));
    using Fchmod = int (*)(int, mode_t);
    return real<Fchmod>("fchmod")(fd, mode);
}

extern "C" int fchown(int fd, uid_t uid, gid_t gid)
{
    ZV_FAULT(FaultCall::Fchown, descriptorPath(fd));
    using Fchown = int (*)(int, uid_t, gid_t);
    return real<Fchown>("fchown")(fd, uid, gid);
}

extern "C" int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    ZV_FAULT(FaultCall::Renameat, namesOf(fromDir, from, toDir, to));
    if (gFailRename) {
        gInjected = true;
        errno = EIO;
        return -1;
    }
    using Renameat = int (*)(int, const char *, int, const char *);
    return real<Renameat>("renameat")(fromDir, from, toDir, to);
}

extern "C" int linkat(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    ZV_FAULT(FaultCall::Linkat, namesOf(fromDir, from, toDir, to));
    if (gFailLink) {
        gInjected = true;
        errno = EIO;
        return -1;
    }
    using Linkat = int (*)(int, const char *, int, const char *, int);
    return real<Linkat>("linkat")(fromDir, from, toDir, to, flags);
}

extern "C" int mkdirat(int dirFd, const char *name, mode_t mode)
{
    ZV_FAULT(FaultCall::Mkdirat, pathAt(dirFd, name));
    using Mkdirat = int (*)(int, const char *, mode_t);
    int rc = real<Mkdirat>("mkdirat")(dirFd, name, mode);
    // Only a directory really made triggers the swap; a call that fails with EEXIST leaves it
    // armed for a later one.
    if (rc == 0)
        swapAfterMkdir(dirFd, name);
    return rc;
}

/* Exported: the platform library's by-name preparation calls it. */
extern "C" __attribute__((visibility("default"))) int mkdir(const char *path, mode_t mode)
{
    using Mkdir = int (*)(const char *, mode_t);
    int rc = real<Mkdir>("mkdir")(path, mode);
    if (rc == 0)
        swapAfterMkdir(AT_FDCWD, path);
    return rc;
}
