/*
 * zv-log-smoke: the library's messages through Debian's build of the
 * device's liblog, as the library sends them: __android_log_print on the
 * main buffer, __android_log_buf_print on the system buffer and
 * __android_log_vprint. That liblog writes to standard error on a host; the
 * program captures its own standard error around calls that log and checks
 * what came out. Runs as root in a private sandbox (tools/sandbox), since
 * some calls bind client sockets under /dev/socket/zv.
 *
 * On a host that liblog writes one record per message, in a single write:
 *     <tag> <P> <MM-DD> <HH:MM:SS> <pid> <tid> <text>
 * and lets nothing below info through unless the process lowers the
 * minimum with __android_log_set_minimum_priority.
 *
 * Prints each check, the captured records, and "log-smoke: N passed, N failed".
 */
#include <libnamespaces.h>

#include <android/log.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "zv_sandbox.h"

/* Of the device's liblog, not of the stand-in's header. */
extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

struct Record {
    std::string tag;
    char priority;
    pid_t pid;
    std::string text;
};

int gPassed = 0;
int gFailed = 0;

void check(bool ok, const std::string &what)
{
    printf("  %s %s\n", ok ? "ok    " : "FAILED", what.c_str());
    (ok ? gPassed : gFailed)++;
}

/* What fn wrote to standard error, read back from an anonymous file. */
std::string captureStandardError(const std::function<void()> &fn)
{
    int capture = memfd_create("log-smoke", MFD_CLOEXEC);
    int saved = dup(STDERR_FILENO);
    if (capture < 0 || saved < 0 || dup2(capture, STDERR_FILENO) < 0) {
        perror("zv-log-smoke: cannot capture standard error");
        exit(1);
    }
    fn();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buffer[4096];
    ssize_t n;
    lseek(capture, 0, SEEK_SET);
    while ((n = read(capture, buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(capture);
    return text;
}

std::vector<Record> parseRecords(const std::string &text, std::vector<std::string> *other)
{
    static const std::regex kRecord(R"(^(\S+) ([VDIWEF]) \d\d-\d\d \d\d:\d\d:\d\d +(\d+) +(\d+) (.*)$)");
    std::vector<Record> records;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        std::smatch m;
        if (std::regex_match(line, m, kRecord))
            records.push_back({m[1], m[2].str()[0], static_cast<pid_t>(atoi(m[3].str().c_str())), m[5]});
        else if (!line.empty())
            other->push_back(line);
        start = end + 1;
    }
    return records;
}

int countRecords(const std::vector<Record> &records, const std::string &tag, char priority,
                 const std::string &needle)
{
    int count = 0;
    for (const Record &r : records)
        count += r.tag == tag && r.priority == priority && r.text.find(needle) != std::string::npos;
    return count;
}

void show(const std::vector<Record> &records, const std::vector<std::string> &other)
{
    for (const Record &r : records)
        printf("    | %s %c %d %s\n", r.tag.c_str(), r.priority, static_cast<int>(r.pid), r.text.c_str());
    for (const std::string &line : other)
        printf("    | (not a record) %s\n", line.c_str());
}

/* The calls that log: one per tag and print call the library uses. */
void logThroughTheLibrary()
{
    int first = 0;
    int second = 0;
    get_space_flags(100, &first, &second);   /* main, error, "ZenvolaXML" */
    ecryptfs_unmount("not/a/user");          /* system buffer, error, "eCryptfs" */
    ecryptfsMountRemovable(10, "x");         /* system buffer, debug and info, "eCryptfsRemovable" */
    isNamespacesEnabled();                   /* main, error, "ZenvolaNs", "%s:%d" first */
    NamespaceData data;
    memset(&data, 0, sizeof(data));
    data.debugEnabled = 1;
    prtNsDebugMsg(&data, "log smoke %d", 1); /* __android_log_vprint, debug, "ZenvolaNs" */
}

} // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (zv_enter_sandbox() != 0)
        return 1;
    const pid_t self = getpid();

    printf("the library's messages with the default minimum priority:\n");
    std::vector<std::string> other;
    std::vector<Record> records = parseRecords(captureStandardError(logThroughTheLibrary), &other);
    show(records, other);
    check(other.empty(), "every line is one record \"<tag> <P> <date> <time> <pid> <tid> <text>\"");
    bool ownPid = !records.empty();
    for (const Record &r : records)
        ownPid = ownPid && r.pid == self;
    check(ownPid, "each record carries this process's pid");
    check(countRecords(records, "ZenvolaXML", 'E', "Invalid uid: 100") == 1,
          "__android_log_print: ZenvolaXML E \"Invalid uid: 100\"");
    check(countRecords(records, "eCryptfs", 'E', "failure writing to string") == 1,
          "__android_log_buf_print, system buffer: eCryptfs E \"...failure writing to string\"");
    check(countRecords(records, "eCryptfsRemovable", 'I', "sdcard not detected") == 1,
          "__android_log_buf_print, system buffer: eCryptfsRemovable I \"sdcard not detected\"");
    check(countRecords(records, "ZenvolaNs", 'E', "Error sending namespace service request") == 1,
          "__android_log_print: ZenvolaNs E \"<function>:<line> Error sending namespace service request...\"");
    check(countRecords(records, "ZenvolaNs", 'D', "") + countRecords(records, "eCryptfsRemovable", 'D', "") == 0,
          "nothing below info is written on a host by default");

    printf("with the minimum lowered to debug (__android_log_set_minimum_priority):\n");
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    other.clear();
    records = parseRecords(captureStandardError(logThroughTheLibrary), &other);
    show(records, other);
    check(countRecords(records, "ZenvolaNs", 'D', "log smoke 1") == 1,
          "__android_log_vprint: ZenvolaNs D \"log smoke 1\"");
    check(countRecords(records, "eCryptfsRemovable", 'D', "userId: 10") >= 1,
          "__android_log_buf_print, system buffer: eCryptfsRemovable D \"...userId: 10\"");

    printf("log-smoke: %d passed, %d failed\n", gPassed, gFailed);
    return gFailed == 0 ? 0 : 1;
}
