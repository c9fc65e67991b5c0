/*
 * Private mount namespace with the device's directory layout.
 *
 * The new root is assembled on a tmpfs that is mounted over /dev of the new
 * namespace (a directory the sandbox replaces anyway), so nothing is ever
 * created on the host's file systems. The host's device nodes are reached
 * through O_PATH descriptors opened before /dev is covered.
 */
#include "zv_sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace {

constexpr const char kNoSandboxVariable[] = "ZV_NO_SANDBOX";
constexpr const char kHolderPath[] = "/dev";
constexpr const char kStagingPath[] = "/dev/zv-root";
constexpr const char kSocketDir[] = "/dev/socket/zv";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kShmMode = 01777;
/* The service sockets' directory belongs to the system user, as on the
 * device, so that clients running as uid 1000 can bind their sockets. */
constexpr uid_t kSocketDirOwner = 1000;
constexpr gid_t kSocketDirGroup = 1000;

/* Character devices of the host that the sandbox's /dev offers. */
constexpr const char *kDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};
constexpr size_t kDeviceCount = sizeof(kDevices) / sizeof(kDevices[0]);

/* Top-level names that the sandbox replaces instead of sharing. */
constexpr const char *kReplaced[] = {"dev", "data", "system"};

/* Convenience links that programs expect in /dev. */
struct DevLink {
    const char *name;
    const char *target;
};
constexpr DevLink kDevLinks[] = {
    {"ptmx", "pts/ptmx"},         {"fd", "/proc/self/fd"},
    {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"},
    {"stderr", "/proc/self/fd/2"},
};

int fail(const char *what, const std::string &path)
{
    int saved = errno;
    fprintf(stderr, "zv_sandbox: %s %s: %s\n", what, path.c_str(), strerror(saved));
    errno = saved;
    return -1;
}

int makeDir(const std::string &path, mode_t mode)
{
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return fail("cannot create", path);
    /* mkdir honours the umask; the sandbox's directories must not. */
    if (chmod(path.c_str(), mode) != 0)
        return fail("cannot set the mode of", path);
    return 0;
}

int mountTmpfs(const std::string &path, mode_t mode)
{
    char options[32];
    snprintf(options, sizeof(options), "mode=%o,uid=0,gid=0", static_cast<unsigned>(mode));
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options) != 0)
        return fail("cannot mount a tmpfs on", path);
    return 0;
}

int freshTmpfsDir(const std::string &path, mode_t mode)
{
    if (makeDir(path, mode) != 0)
        return -1;
    return mountTmpfs(path, mode);
}

int bindDescriptor(int fd, const std::string &target, unsigned long extra)
{
    char source[64];
    snprintf(source, sizeof(source), "/proc/self/fd/%d", fd);
    if (mount(source, target.c_str(), nullptr, MS_BIND | extra, nullptr) != 0)
        return fail("cannot bind onto", target);
    return 0;
}

bool isReplaced(const char *name)
{
    for (const char *replaced : kReplaced) {
        if (strcmp(name, replaced) == 0)
            return true;
    }
    return false;
}

/* Mirrors one top-level entry of the host's root into the staging root. */
int mirrorEntry(const char *name, const std::string &staging)
{
    std::string source = std::string("/") + name;
    std::string target = staging + "/" + name;
    struct stat st;
    if (lstat(source.c_str(), &st) != 0)
        return fail("cannot stat", source);

    if (S_ISLNK(st.st_mode)) {
        char link[PATH_MAX];
        ssize_t length = readlink(source.c_str(), link, sizeof(link) - 1);
        if (length < 0)
            return fail("cannot read the link", source);
        link[length] = '\0';
        if (symlink(link, target.c_str()) != 0)
            return fail("cannot create the link", target);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (mkdir(target.c_str(), st.st_mode & 07777) != 0)
            return fail("cannot create", target);
    } else if (S_ISREG(st.st_mode)) {
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return fail("cannot create", target);
        close(fd);
    } else {
        return 0; /* sockets and the like at the top level are not shared */
    }
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail("cannot bind", source);
    return 0;
}

int mirrorRoot(const std::string &staging)
{
    DIR *root = opendir("/");
    if (root == nullptr)
        return fail("cannot read", "/");
    int result = 0;
    errno = 0;
    while (struct dirent *entry = readdir(root)) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || isReplaced(name))
            continue;
        if (mirrorEntry(name, staging) != 0) {
            result = -1;
            break;
        }
        errno = 0;
    }
    if (result == 0 && errno != 0)
        result = fail("cannot read", "/");
    closedir(root);
    return result;
}

int buildDev(const std::string &staging, const int deviceFds[kDeviceCount])
{
    std::string dev = staging + "/dev";
    if (freshTmpfsDir(dev, kDirMode) != 0)
        return -1;
    for (size_t i = 0; i < kDeviceCount; ++i) {
        std::string node = dev + "/" + kDevices[i];
        int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            return fail("cannot create", node);
        close(fd);
        if (bindDescriptor(deviceFds[i], node, 0) != 0)
            return -1;
    }
    if (freshTmpfsDir(dev + "/shm", kShmMode) != 0)
        return -1;
    std::string pts = dev + "/pts";
    if (makeDir(pts, kDirMode) != 0)
        return -1;
    if (mount("devpts", pts.c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") != 0)
        return fail("cannot mount devpts on", pts);
    for (const DevLink &link : kDevLinks) {
        std::string path = dev + "/" + link.name;
        if (symlink(link.target, path.c_str()) != 0)
            return fail("cannot create the link", path);
    }
    std::string socket = dev + "/socket";
    if (freshTmpfsDir(socket, kDirMode) != 0)
        return -1;
    std::string zv = socket + "/zv";
    if (makeDir(zv, kDirMode) != 0)
        return -1;
    if (chown(zv.c_str(), kSocketDirOwner, kSocketDirGroup) != 0)
        return fail("cannot hand over", zv);
    return 0;
}

int openDevices(int deviceFds[kDeviceCount])
{
    for (size_t i = 0; i < kDeviceCount; ++i) {
        std::string path = std::string("/dev/") + kDevices[i];
        deviceFds[i] = open(path.c_str(), O_PATH | O_CLOEXEC);
        if (deviceFds[i] < 0)
            return fail("cannot open", path);
    }
    return 0;
}

void closeDevices(int deviceFds[kDeviceCount])
{
    for (size_t i = 0; i < kDeviceCount; ++i) {
        if (deviceFds[i] >= 0)
            close(deviceFds[i]);
        deviceFds[i] = -1;
    }
}

/* Makes the staging root the process's root and drops the old tree from the
 * namespace. pivot_root is refused in some nested set-ups; chroot is enough
 * there, as the old tree is then only reachable through "..", which the
 * sandbox does not guard against (it isolates the host, not attackers). */
int switchRoot(const std::string &staging)
{
    if (chdir(staging.c_str()) != 0)
        return fail("cannot enter", staging);
    if (syscall(SYS_pivot_root, ".", ".") == 0) {
        if (umount2(".", MNT_DETACH) != 0)
            return fail("cannot detach the old root", "/");
    } else if (chroot(".") != 0) {
        return fail("cannot change root to", staging);
    }
    if (chdir("/") != 0)
        return fail("cannot enter", "/");
    return 0;
}

int makeDirs(const char *path)
{
    std::string partial;
    const char *cursor = path;
    while (*cursor != '\0') {
        const char *slash = strchr(cursor + 1, '/');
        size_t length = slash ? static_cast<size_t>(slash - path) : strlen(path);
        partial.assign(path, length);
        if (mkdir(partial.c_str(), kDirMode) != 0 && errno != EEXIST)
            return fail("cannot create", partial);
        if (slash == nullptr)
            break;
        cursor = slash;
    }
    return 0;
}

int prepareWithoutSandbox()
{
    if (makeDirs("/data") != 0 || makeDirs("/system") != 0 || makeDirs(kSocketDir) != 0)
        return -1;
    if (chown(kSocketDir, kSocketDirOwner, kSocketDirGroup) != 0)
        return fail("cannot hand over", kSocketDir);
    return 0;
}

} // namespace

extern "C" const char *zv_program_directory(void)
{
    static const std::string directory = [] {
        char self[PATH_MAX];
        ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (length <= 0)
            return std::string(".");
        self[length] = '\0';
        char *slash = strrchr(self, '/');
        if (slash == nullptr)
            return std::string(".");
        *slash = '\0';
        return std::string(self);
    }();
    return directory.c_str();
}

extern "C" int zv_enter_sandbox(void)
{
    zv_program_directory();
    const char *noSandbox = getenv(kNoSandboxVariable);
    if (noSandbox != nullptr && strcmp(noSandbox, "1") == 0)
        return prepareWithoutSandbox();

    int deviceFds[kDeviceCount];
    for (int &fd : deviceFds)
        fd = -1;
    int result = -1;
    std::string staging = kStagingPath;

    if (unshare(CLONE_NEWNS) != 0) {
        fail("cannot create a mount namespace", "");
        return -1;
    }
    /* Nothing mounted from here on may reach the host's namespace. */
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("cannot make the mounts private under", "/");
        return -1;
    }
    if (openDevices(deviceFds) != 0)
        goto close_devices;
    if (mountTmpfs(kHolderPath, kDirMode) != 0)
        goto close_devices;
    if (freshTmpfsDir(staging, kDirMode) != 0)
        goto close_devices;
    if (mirrorRoot(staging) != 0)
        goto close_devices;
    if (buildDev(staging, deviceFds) != 0)
        goto close_devices;
    if (freshTmpfsDir(staging + "/data", kDirMode) != 0)
        goto close_devices;
    if (freshTmpfsDir(staging + "/system", kDirMode) != 0)
        goto close_devices;
    if (switchRoot(staging) != 0)
        goto close_devices;
    result = 0;

close_devices:
    {
        int saved = errno;
        closeDevices(deviceFds);
        errno = saved;
    }
    return result;
}
