/*
 * zv-app-check: the app that zv-app-start runs in tests and scenarios. It
 * checks what an app of a space relies on: /proc/self resolves to its own
 * pid (the /proc it sees is that of its pid namespace) and that pid is
 * above 1. It prints one line,
 *
 *   app pid=N self=ok|bad pid-ns=INODE mnt-ns=INODE in-namespace=0|1
 *       uid=U fds=LIST [read=TEXT] [wrote=ok]
 *
 * (fds: the descriptors it holds beyond 0, 1 and 2, "-" for none; TEXT with
 * spaces and unusual bytes as \xNN; "-" for what cannot be read) and exits 0
 * when all is well, 1 when a check failed, 2 when the read and 3 when the
 * write failed, 4 on a usage error. --read FILE prints the file's content,
 * --write FILE TEXT writes TEXT into FILE first, --stay waits for SIGTERM
 * after the line.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <libnamespaces.h>

#include "stand_in.h"

namespace zvsvc {
const char kLogTag[] = "ZvAppCheck";
} // namespace zvsvc

namespace {

constexpr int kExitCheckFailed = 1;
constexpr int kExitReadFailed = 2;
constexpr int kExitWriteFailed = 3;
constexpr int kExitUsage = 4;
constexpr size_t kReadMax = 4096;
constexpr const char kUsage[] =
    "usage: zv-app-check [--read FILE] [--write FILE TEXT] [--stay]\n";

struct Arguments {
    const char *readPath = nullptr;
    const char *writePath = nullptr;
    const char *writeText = nullptr;
    bool stay = false;
};

bool parseArguments(int argc, char **argv, Arguments *arguments)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--read") == 0 && i + 1 < argc) {
            arguments->readPath = argv[++i];
        } else if (strcmp(argv[i], "--write") == 0 && i + 2 < argc) {
            arguments->writePath = argv[++i];
            arguments->writeText = argv[++i];
        } else if (strcmp(argv[i], "--stay") == 0) {
            arguments->stay = true;
        } else {
            return false;
        }
    }
    return true;
}

/* The pid that /proc/self names, or -1. */
long procSelf()
{
    char target[32];
    ssize_t length = readlink("/proc/self", target, sizeof(target) - 1);
    if (length <= 0)
        return -1;
    target[length] = '\0';
    long pid = -1;
    return zvsvc::parseInt(target, 1, INT_MAX, &pid) ? pid : -1;
}

std::string namespaceInode(const char *kind)
{
    std::string path = std::string("/proc/self/ns/") + kind;
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? std::to_string(st.st_ino) : "-";
}

/* The descriptors beyond the standard three: what the app inherited. */
std::string openDescriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return "-";
    int own = dirfd(dir);
    std::string list;
    while (dirent *entry = readdir(dir)) {
        long fd = -1;
        if (!zvsvc::parseInt(entry->d_name, 0, INT_MAX, &fd) || fd <= STDERR_FILENO || fd == own)
            continue;
        list += (list.empty() ? "" : ",") + std::to_string(fd);
    }
    closedir(dir);
    return list.empty() ? "-" : list;
}

bool writeFile(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    size_t length = strlen(text);
    bool written = write(fd, text, length) == static_cast<ssize_t>(length) && fsync(fd) == 0;
    return close(fd) == 0 && written;
}

bool readFile(const char *path, std::string *text)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char buffer[kReadMax];
    ssize_t got = read(fd, buffer, sizeof(buffer));
    close(fd);
    if (got < 0)
        return false;
    *text = zvsvc::escapedBytes(reinterpret_cast<const uint8_t *>(buffer),
                                static_cast<size_t>(got));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Arguments arguments;
    if (!parseArguments(argc, argv, &arguments)) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    int result = 0;
    std::string tail;
    if (arguments.writePath != nullptr) {
        bool wrote = writeFile(arguments.writePath, arguments.writeText);
        tail += wrote ? " wrote=ok" : " wrote=-";
        if (!wrote)
            result = kExitWriteFailed;
    }
    if (arguments.readPath != nullptr) {
        std::string text;
        bool read = readFile(arguments.readPath, &text);
        tail += " read=" + (read ? text : "-");
        if (!read && result == 0)
            result = kExitReadFailed;
    }
    pid_t pid = getpid();
    bool selfResolves = procSelf() == pid;
    if ((!selfResolves || pid <= 1) && result == 0)
        result = kExitCheckFailed;
    zvsvc::recordLine(STDOUT_FILENO, "app pid=%d self=%s pid-ns=%s mnt-ns=%s in-namespace=%d uid=%u fds=%s%s",
                      pid, selfResolves ? "ok" : "bad", namespaceInode("pid").c_str(),
                      namespaceInode("mnt").c_str(), inNamespace() ? 1 : 0, getuid(),
                      openDescriptors().c_str(), tail.c_str());
    if (arguments.stay)
        for (;;)
            pause();
    return result;
}
