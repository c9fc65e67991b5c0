/*
 * Boot, as a device's init brings it up before the first user unlocks:
 * /data from its own disk (ext4, the machine's first virtio disk), the
 * directories the platform makes on it, the SD card under its two paths,
 * the system properties, the space users' files, then the namespace
 * service (which switches the spaces' network namespaces on once the
 * region is initialised), the create service and the process that starts
 * every app, which loads the library and prepares the shared region.
 */
#include "day.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libnamespaces.h>
#include <zv_service_launcher.h>
#include <zv_space_users.h>

namespace zvday {
namespace {

constexpr const char kDataDisk[] = "/dev/vda";
constexpr const char kDataDir[] = "/data";
constexpr unsigned long kExt4Magic = 0xEF53;
constexpr int kDiskWaitMs = 10000;
constexpr int kServiceStartMs = 5000;
constexpr int kNetSwitchWaitMs = 6000;
constexpr int kStopMs = 10000;
constexpr uid_t kMediaRwUid = 1023;
constexpr mode_t kSocketDirMode = 0755;

/* What the platform's init makes on a fresh /data. */
struct DataDir {
    const char *path;
    mode_t mode;
    uid_t owner;
};
constexpr DataDir kDataDirs[] = {
    {"/data/system", 0775, kSystemUid},
    {"/data/system/users", 0775, kSystemUid},
    {"/data/user", 0711, kSystemUid},
    {"/data/media", 0770, kMediaRwUid},
};

bool makeDir(const char *path, mode_t mode, uid_t owner)
{
    if (mkdir(path, mode) != 0 && errno != EEXIST)
        return false;
    return chown(path, owner, owner) == 0 && chmod(path, mode) == 0;
}

bool mountData(Step &step)
{
    long long deadline = nowMs() + kDiskWaitMs;
    while (access(kDataDisk, F_OK) != 0 && nowMs() < deadline)
        usleep(10000);
    int mounted = mount(kDataDisk, kDataDir, "ext4", MS_NOSUID | MS_NODEV | MS_NOATIME, nullptr);
    std::string why = mounted == 0 ? "" : std::string(": ") + strerror(errno);
    if (!check(step, mounted == 0, std::string("mount ") + kDataDisk + " on /data (ext4)" + why))
        return false;
    struct statfs fs;
    check(step, statfs(kDataDir, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kExt4Magic,
          "/data is ext4");
    bool made = true;
    for (const DataDir &dir : kDataDirs)
        made = makeDir(dir.path, dir.mode, dir.owner) && made;
    return check(step, made, "the platform's directories on /data");
}

/* The services' socket directory, as the platform's init makes it: the
 * services bind their sockets as the system user. */
bool makeSocketDir(Step &step)
{
    bool made = system("mkdir -p /dev/socket/zv") == 0 &&
                makeDir("/dev/socket/zv", kSocketDirMode, kSystemUid);
    return check(step, made, "/dev/socket/zv for the system user");
}

/* The loopback interface up (127.0.0.1), as the platform's init has it. */
bool loopbackUp(Step &step)
{
    return check(step, runProgram({"ip", "link", "set", "lo", "up"}).status == 0,
                 "the loopback interface is up");
}

/* The card: one storage under its two paths, the internal one and the one
 * apps see (on a device a vfat partition and its view; here a tmpfs). */
bool mountCard(Step &step)
{
    bool made = system("mkdir -p /mnt/media_rw/card /storage/card") == 0 &&
                mount("card", kInternalCard, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0 &&
                mount(kInternalCard, kCard, nullptr, MS_BIND, nullptr) == 0;
    return check(step, made, "the card mounted at /mnt/media_rw/card and /storage/card");
}

bool writeProperties(Day &day, Step &step)
{
    std::string path = day.workDir + "/properties";
    FILE *file = fopen(path.c_str(), "we");
    if (file == nullptr)
        return check(step, false, "the property file");
    fprintf(file,
            "# what the platform sets before the first app starts\n"
            "persist.sys.namespaces=true\n"
            "persist.sys.debugnamespaces=true\n"
            "sys.sdcard.path=%s\n"
            "sys.sdcard.internalPath=%s\n"
            "ro.serialno=ZVDAY0001\n",
            kCard, kInternalCard);
    bool written = fclose(file) == 0;
    setenv("ZV_PROPERTY_FILE", path.c_str(), 1);
    return check(step, written, "the property file");
}

bool logHas(const Day &day, const std::string &text)
{
    std::string log;
    return readFile(day.logPath, &log) && log.find(text) != std::string::npos;
}

void stopService(pid_t *pid)
{
    if (*pid <= 0)
        return;
    kill(*pid, SIGTERM);
    long long deadline = nowMs() + kStopMs;
    while (waitpid(*pid, nullptr, WNOHANG) == 0) {
        if (nowMs() >= deadline) {
            kill(*pid, SIGKILL);
            waitpid(*pid, nullptr, 0);
            break;
        }
        usleep(10000);
    }
    *pid = -1;
}

} // namespace

void bootStep(Day &day, Step &step)
{
    if (!mountData(step) || !makeSocketDir(step) || !mountCard(step) || !loopbackUp(step) ||
        !writeProperties(day, step))
        return;
    for (const User &user : day.users)
        check(step, zv_mark_space_user(user.id),
              "user " + user.text + " marked as a space user (/data/system/users/" + user.text +
                  ".xml)");

    day.namespaceService = zv_launch_service({program(day, "zv-namespace-service"), "--record",
                                              day.recordPath, "--enable-net-namespaces"},
                                             kServiceStartMs);
    if (!check(step, day.namespaceService > 0, "the namespace service serves"))
        return;
    day.createService = zv_launch_service({program(day, "zv-create-service"), "--record",
                                           day.recordPath, "--init-record", day.recordPath},
                                          kServiceStartMs);
    if (!check(step, day.createService > 0, "the create service serves"))
        return;
    check(step, logHas(day, "/data is shared with the spaces"),
          "the create service made /data shared (log)");
    if (!check(step, startAppServer(day), "zv-app-start is ready"))
        return;
    note(step, day.server.process.readyLine);
    check(step, day.server.process.readyLine.find("region=yes namespaces=on") != std::string::npos,
          "zv-app-start prepared the region: " + day.server.process.readyLine);

    long long deadline = nowMs() + kNetSwitchWaitMs;
    while (recordLines(day, "net-namespaces-enabled").empty() && nowMs() < deadline)
        usleep(10000);
    check(step, !recordLines(day, "net-namespaces-enabled").empty(),
          "the namespace service switched network namespaces on (record)");

    NamespaceData *data = getNamespaceData("zv-device-day", __LINE__);
    if (!check(step, data != nullptr, "the region through the namespace service"))
        return;
    check(step, data->namespacesDisabled == 0, "namespaces enabled (persist.sys.namespaces=true)");
    check(step, data->debugEnabled == 1, "debug messages on (persist.sys.debugnamespaces=true)");
    check(step, data->netNamespacesDisabled == 0, "network namespaces on in the region");
    std::string initialiser = std::to_string(day.server.process.pid);
    check(step,
          logHas(day, "I " + initialiser + " ZenvolaNs: allocNamespaceData:") &&
              logHas(day, "Namespaces are enabled.") && logHas(day, "Namespaces debug is enabled."),
          "zv-app-start (pid " + initialiser +
              ") initialised the region from the properties (log)");
    char summary[160];
    snprintf(summary, sizeof(summary),
             "region: namespacesDisabled=%u netNamespacesDisabled=%u debugEnabled=%u vethNet0=%u",
             data->namespacesDisabled, data->netNamespacesDisabled, data->debugEnabled,
             data->vethNet0);
    note(step, summary);
}

void shutDown(Day &day)
{
    for (App &app : day.apps) {
        std::string ended;
        if (app.running)
            stopApp(day, app, &ended);
    }
    stopAppServer(day);
    /* The create service ends its spaces first. */
    stopService(&day.createService);
    stopService(&day.namespaceService);
    sync();
}

} // namespace zvday
