/*
 * zv-device-day: a device's day, end to end, on the real kernel (run it in
 * the virtual machine: scripts/vm/run-vm-day.sh). As root, with /dev/vda a
 * fresh ext4 disk for /data and the stand-in programs beside this one. One
 * line per step, then "N passed, N failed" over the steps; exit 0 only when
 * every step passed.
 *
 *   1 boot                 /data, card, properties, services, app-start server
 *   2 unlock               users 10 and 11 mount their storage
 *   3 apps                 apps of both users and a system app start
 *   4 network              space 10's tunnel, DNS, mode; the subnet check
 *   5 password change      user 10 re-wraps its keys while unlocked
 *   6 user 10 stops        apps end, space torn down, storage locked
 *   7 user 10 unlocks      old password refused, new one opens the old file
 *   8 card                 user 10's card directory: named, encrypted, bound, wiped
 *   9 user 10 is removed   keys destroyed, space gone, keys leave the kernel
 *  10 the whole day        descriptors, the log, no authentication data
 */
#include "day.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zvday {
namespace {

constexpr const char kWorkDir[] = "/tmp/zv-day";
constexpr const char kDefaultLog[] = "/tmp/zv.log";

struct StepEntry {
    const char *name;
    void (*run)(Day &, Step &);
};
constexpr StepEntry kSteps[] = {
    {"boot: /data on ext4, services up, region from the properties", bootStep},
    {"users 10 and 11 unlock", unlockStep},
    {"apps of both users start through zv-app-start", appsStep},
    {"space 10's network through its init service", networkStep},
    {"user 10 changes its password while unlocked", passwordStep},
    {"user 10 stops", stopUserStep},
    {"user 10 unlocks with its new password", relockStep},
    {"user 10's card directory", cardStep},
    {"user 10 is removed", removeUserStep},
    {"the whole day: descriptors, log, authentication data", wholeDayStep},
};
/* The steps after which the services are stopped: the whole day's look at
 * the log comes after their last lines. */
constexpr int kLastStepWithServices = 9;

std::string ownDirectory()
{
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0)
        return ".";
    self[length] = '\0';
    char *slash = strrchr(self, '/');
    if (slash != nullptr)
        *slash = '\0';
    return self;
}

/* Signatures are 16 hex characters, as the kernel wants for eCryptfs keys. */
std::string signature(int userId, int slot)
{
    char text[17];
    snprintf(text, sizeof(text), "%08x%08x", 0xda1e0000u + static_cast<unsigned>(userId),
             static_cast<unsigned>(slot));
    return text;
}

void setUp(Day &day)
{
    day.binDir = ownDirectory();
    day.workDir = kWorkDir;
    mkdir(day.workDir.c_str(), 0700);
    day.recordPath = day.workDir + "/services.record";
    const char *log = getenv("ZV_LOG_FILE");
    day.logPath = log != nullptr ? log : kDefaultLog;
    setenv("ZV_LOG_FILE", day.logPath.c_str(), 1);
    const char *passwords[] = {"tr0ub4dor-and-3-of-user-10", "plover-xyzzy-of-user-11"};
    for (int i = 0; i < 2; ++i) {
        User &u = day.users[i];
        u.id = 10 + i;
        u.text = std::to_string(u.id);
        u.password = passwords[i];
        for (int slot = 0; slot < 4; ++slot)
            u.sigs[slot] = signature(u.id, slot + 1);
    }
}

/* Why the boot failed is usually in the services' last log lines. */
void noteLogTail(const Day &day, Step &step)
{
    constexpr size_t kTailLines = 12;
    std::string log;
    readFile(day.logPath, &log);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        lines.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
    for (size_t i = first; i < lines.size(); ++i)
        note(step, "log: " + lines[i]);
}

} // namespace

std::string wordOf(const Words &words, const std::string &key)
{
    auto it = words.find(key);
    return it == words.end() ? "?" : it->second;
}

User &user(Day &day, int userId)
{
    return day.users[userId == 10 ? 0 : 1];
}

std::string noteText(int userId)
{
    return "note-of-user-" + std::to_string(userId);
}

std::string appDataDir(int userId)
{
    return "/data/user/" + std::to_string(userId) + "/" + kNotesPackage;
}

std::string notePath(int userId)
{
    return appDataDir(userId) + "/" + kNoteName;
}

std::string payloadPath(int userId)
{
    return "/data/system/users/" + std::to_string(userId) + "/.Zenvola/payloads";
}

} // namespace zvday

int main()
{
    using namespace zvday;
    if (getuid() != 0) {
        fputs("zv-device-day: run as root, in the virtual machine (scripts/vm/run-vm-day.sh)\n",
              stderr);
        return 2;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    Day day;
    setUp(day);
    long long start = nowMs();
    int passed = 0;
    int failed = 0;
    bool booted = false;
    int number = 0;
    for (const StepEntry &entry : kSteps) {
        ++number;
        Step step;
        step.name = entry.name;
        if (number > 1 && !booted) {
            check(step, false, "not run: the boot failed");
        } else {
            long long begin = nowMs();
            entry.run(day, step);
            note(step, "took " + std::to_string(nowMs() - begin) + " ms");
        }
        if (number == 1) {
            booted = step.failures.empty();
            if (!booted)
                noteLogTail(day, step);
        }
        if (number == kLastStepWithServices)
            shutDown(day);
        reportStep(day, number, step);
        (step.failures.empty() ? passed : failed) += 1;
    }
    say(day, "the day took " + std::to_string((nowMs() - start) / 1000) + " s");
    say(day, std::to_string(passed) + " passed, " + std::to_string(failed) + " failed");
    return failed == 0 ? 0 : 1;
}
