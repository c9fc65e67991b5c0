/*
 * zv-card-demo: a user's directory on the card, for a platform engineer.
 *
 * In a private sandbox, with the card's properties set as the platform sets
 * them, it names user 10's card directory under both card paths, bind-mounts
 * it in place of the card's root, has the stand-in namespace service take a
 * mount request with the signatures the library derived from the user's
 * salt (the service's record shows the request without its authentication
 * data), and finally wipes the directory: a link inside it goes as a link,
 * its target stays. After each step it shows what the library logged.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <libnamespaces.h>

#include "demo_support.h"
#include "zv_sandbox.h"

namespace {

constexpr const char kCard[] = "/data/media_rw/card";
constexpr const char kInternalCard[] = "/data/mnt_card";
constexpr const char kSerial[] = "DEMO0123";
constexpr int kUser = 10;
constexpr const char kUserText[] = "10";
/* Shown nowhere: the demo checks at the end that no log holds it. */
constexpr const char kAuthData[] = "demo-card-secret-9d41";
constexpr const char kSaltFile[] = "/data/system/users/10/.Zenvola/salt_removable";
constexpr uid_t kSystemId = 1000;

std::string gLogPath;
size_t gLogShown = 0;

/* The log lines added since the last call ("<buffer> <P> <pid> <tag>: <text>"),
 * without the pid. */
void showNewLog()
{
    std::vector<std::string> lines = zvdemo::readLines(gLogPath);
    if (lines.size() == gLogShown)
        printf("   log: (nothing)\n");
    for (size_t i = gLogShown; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        size_t buffer = line.find(' ');
        size_t pid = line.find(' ', buffer + 3);
        size_t tag = line.find(": ", pid);
        if (buffer == std::string::npos || pid == std::string::npos || tag == std::string::npos)
            continue;
        printf("   log %s/%s %c: %s\n", line.substr(0, buffer).c_str(),
               line.substr(pid + 1, tag - pid - 1).c_str(), line[buffer + 1],
               line.substr(tag + 2).c_str());
    }
    gLogShown = lines.size();
}

bool makeDir(const char *path, mode_t mode, uid_t uid, gid_t gid)
{
    if (mkdir(path, mode) != 0 && errno != EEXIST)
        return false;
    return chmod(path, mode) == 0 && chown(path, uid, gid) == 0;
}

bool writeText(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* The device's /data is not a tmpfs; the sandbox's is, so a ramfs stands in. */
bool prepareData()
{
    if (mount("ramfs", "/data", "ramfs", 0, "mode=0771") != 0)
        return false;
    return makeDir("/data/media_rw", 0770, 1023, 1023) && makeDir(kCard, 0775, 1023, 1023) &&
           makeDir(kInternalCard, 0775, 1023, 1023) &&
           makeDir("/data/system", 0775, kSystemId, kSystemId) &&
           makeDir("/data/system/users", 0775, kSystemId, kSystemId) &&
           makeDir("/data/system/users/10", 0700, kSystemId, kSystemId);
}

void nameTheDirectories()
{
    printf("\n1. User %d's card directory, named from \"sys.sdcard.path\", "
           "\"sys.sdcard.internalPath\" and \"ro.serialno\"\n", kUser);
    char *name = get_removable_user_dir(kUserText);
    char *internal = get_internal_removable_user_dir(kUserText);
    printf("   get_removable_user_dir(\"10\")          = %s\n", name ? name : "(null)");
    printf("   get_internal_removable_user_dir(\"10\") = %s\n", internal ? internal : "(null)");
    char *refused = get_removable_user_dir("../10");
    printf("   get_removable_user_dir(\"../10\")       = %s (only digits name a directory)\n",
           refused ? refused : "(null)");
    free(name);
    free(internal);
    free(refused);
}

bool bindMount(const std::string &userDir)
{
    printf("\n2. The bind mount puts it in place of the card's root\n");
    if (!makeDir(userDir.c_str(), 0771, 1023, 1023) || !writeText(userDir + "/DCIM.txt", "user 10's photo list\n") ||
        !writeText(std::string(kCard) + "/other.txt", "the card's root\n"))
        return false;
    printf("   card root before: %s, %s\n",
           exists(std::string(kCard) + "/other.txt") ? "other.txt" : "-",
           exists(std::string(kCard) + "/DCIM.txt") ? "DCIM.txt" : "no DCIM.txt");
    int rc = bind_mount_removable_dir(kUser);
    printf("   bind_mount_removable_dir(10) = %d\n", rc);
    printf("   card root after:  %s, %s\n",
           exists(std::string(kCard) + "/other.txt") ? "other.txt" : "no other.txt",
           exists(std::string(kCard) + "/DCIM.txt") ? "DCIM.txt" : "-");
    showNewLog();
    umount2(kCard, MNT_DETACH);
    printf("   (unmounted again for the next steps)\n");
    return rc == 1;
}

void printRecordSince(const zvdemo::Service &service, size_t from)
{
    std::vector<std::string> lines = zvdemo::readLines(service.recordPath);
    for (size_t i = from; i < lines.size(); ++i) {
        auto f = zvdemo::fieldsOf(lines[i]);
        std::string text = f["text"];
        for (size_t at; (at = text.find("\\x20")) != std::string::npos;)
            text.replace(at, 4, " ");
        printf("   service got code %s, %s characters: \"%s\"\n", f["code"].c_str(),
               f["length"].c_str(), text.c_str());
    }
}

bool serviceMount(const zvdemo::Service &service)
{
    printf("\n3. A mount request through the namespace service: user id, the two key\n"
           "   signatures derived from the user's salt, and the authentication data\n"
           "   (the service's record and the log show it only as its length)\n");
    size_t before = zvdemo::readLines(service.recordPath).size();
    int first = ecryptfsMountRemovable(kUser, kAuthData);
    struct stat st;
    bool salt = stat(kSaltFile, &st) == 0;
    printf("   ecryptfsMountRemovable(10, ...) = %d; salt file %s: %s, mode %04o, %lld bytes\n",
           first, kSaltFile, salt ? "made" : "missing", salt ? st.st_mode & 07777 : 0,
           salt ? static_cast<long long>(st.st_size) : 0LL);
    int second = ecryptfsMountRemovable(kUser, kAuthData);
    printf("   a second request                = %d (the salt is read back: same signatures)\n",
           second);
    printRecordSince(service, before);
    showNewLog();
    return first == 0 && second == 0;
}

bool wipe(const std::string &userDir)
{
    printf("\n4. The wipe removes the directory tree; links inside go as links\n");
    const std::string outside = "/data/outside.txt";
    if (!writeText(outside, "not the user's\n") || mkdir((userDir + "/Music").c_str(), 0755) != 0 ||
        !writeText(userDir + "/Music/song.ogg", "ogg") ||
        symlink(outside.c_str(), (userDir + "/Music/link").c_str()) != 0)
        return false;
    int rc = wipe_removable_user_dir(kUserText);
    printf("   wipe_removable_user_dir(\"10\") = %d; directory %s; link target %s\n", rc,
           exists(userDir) ? "still there" : "gone", exists(outside) ? "kept" : "gone");
    showNewLog();
    return rc == 0 && !exists(userDir) && exists(outside);
}

bool authDataLogged(const std::string &workDir)
{
    for (const char *file : {"/log", "/service.record"})
        for (const std::string &line : zvdemo::readLines(workDir + file))
            if (line.find(kAuthData) != std::string::npos)
                return true;
    return false;
}

} // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (zv_enter_sandbox() != 0)
        return 1;
    std::string workDir = zvdemo::prepareWorkDir({std::string("sys.sdcard.path=") + kCard,
                                                  std::string("sys.sdcard.internalPath=") + kInternalCard,
                                                  std::string("ro.serialno=") + kSerial});
    if (workDir.empty() || !prepareData()) {
        fprintf(stderr, "zv-card-demo: cannot prepare the sandbox: %s\n", strerror(errno));
        return 1;
    }
    gLogPath = workDir + "/log";
    zvdemo::Service service;
    if (!zvdemo::startService(workDir, &service))
        return 1;
    gLogShown = zvdemo::readLines(gLogPath).size();
    const std::string userDir = std::string(kCard) + "/_zv_" + kSerial + "_" + kUserText;

    nameTheDirectories();
    bool ok = bindMount(userDir);
    ok = serviceMount(service) && ok;
    ok = wipe(userDir) && ok;
    zvdemo::stopService(&service);

    bool leaked = authDataLogged(workDir);
    printf("\nauthentication data in the log or the service's record: %s\n", leaked ? "YES" : "no");
    return ok && !leaked ? 0 : 1;
}
