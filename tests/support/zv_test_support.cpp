/*
 * Gives tests their log, properties, child processes and background calls, mostly by way of small
 * files under one working directory. setWorkDir has to run first, because the log, property and
 * record paths are built from the directory it stores. The log and record helpers read their file
 * afresh on each call, so they see what other processes have appended since. Child processes are
 * waited for by polling against a monotonic deadline, and one that outlasts it is killed and
 * reaped. A background call shares its state with the test through a BackgroundCall, which
 * blockedIn watches by way of /proc.
 */
#include "zv_test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <zv_service_launcher.h>

#include "support_internal.h"


namespace zvtest {
namespace {

constexpr int kServiceStartTimeoutMs = 5000;
constexpr int kServiceStopTimeoutMs = 5000;
constexpr int kRunAsTimeoutMs = 30000;
constexpr int kPollStepMs = 10;

std::string gWorkDir;
int gServiceCount = 0;

std::string logPath()
{
    return gWorkDir + "/" + kLogFileName;
}

std::string propertyPath()
{
    return gWorkDir + "/" + kPropertyFileName;
}

long long nowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678901 ns give 12345. The monotonic clock keeps deadlines right when the wall
    // clock is set.
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::vector<std::string> readLines(const std::string &path)
{
    // A file that cannot be opened gives no lines, the same as an empty one.
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void writeFile(const std::string &path, const std::string &content, mode_t mode)
{
    std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << temporary << ": " << strerror(errno);
    // The umask narrows the mode given to open; fchmod sets it in full, so that processes of other
    // users can write the file.
    ASSERT_EQ(fchmod(fd, mode), 0);
    ssize_t written = write(fd, content.data(), content.size());
    close(fd);
    ASSERT_EQ(written, static_cast<ssize_t>(content.size()));
    /* Readers see the old or the new file, never a half-written one. */
    ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0) << strerror(errno);
}

/* "<buffer> <P> <pid> <tag>: <text>" */
bool parseLogLine(const std::string &line, LogLine *out)
{
    // In "main E 42 Tag: hello" the first space is at 4, the priority at 5 and the pid at 7; the
    // tag runs from 10 to the ": " at 13, and the text starts at 15. The size check comes before
    // the character after the priority is read.
    size_t bufferEnd = line.find(' ');
    if (bufferEnd == std::string::npos || bufferEnd + 2 >= line.size() ||
        line[bufferEnd + 2] != ' ')
        return false;
    size_t pidStart = bufferEnd + 3;
    size_t pidEnd = line.find(' ', pidStart);
    if (pidEnd == std::string::npos)
        return false;
    // The first ": " after the pid ends the tag, so a text may contain further ones but a tag may
    // not.
    size_t tagEnd = line.find(": ", pidEnd + 1);
    if (tagEnd == std::string::npos)
        return false;
    out->buffer = line.substr(0, bufferEnd);
    out->priority = line[bufferEnd + 1];
    out->tag = line.substr(pidEnd + 1, tagEnd - pidEnd - 1);
    out->text = line.substr(tagEnd + 2);
    return true;
}

/* Waits for pid for at most timeoutMs; true when it was reaped. */
bool waitBounded(pid_t pid, int timeoutMs, int *status)
{
    long long deadline = nowMs() + timeoutMs;
    for (;;) {
        // Tried before the deadline is looked at, so a child that has already ended is reaped even
        // with a timeout of 0.
        pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid)
            return true;
        if (done < 0 && errno != EINTR)
            return false;
        if (nowMs() >= deadline)
            return false;
        usleep(kPollStepMs * 1000);
    }
}

void killAndReap(pid_t pid)
{
    kill(pid, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this wait needs no deadline; it is repeated only when a signal
    // interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

void setWorkDir(const std::string &path)
{
    gWorkDir = path;
}

const std::string &workDir()
{
    return gWorkDir;
}

void clearLog()
{
    /* Truncation keeps the mode that lets processes of other users append. */
    ASSERT_EQ(truncate(logPath().c_str(), 0), 0) << logPath() << ": " << strerror(errno);
}

std::vector<LogLine> readLog()
{
    std::vector<LogLine> lines;
    // Lines that do not fit the format are dropped without a failure, so the counts below cover
    // parsed lines only.
    for (const std::string &raw : readLines(logPath())) {
        LogLine line;
        if (parseLogLine(raw, &line))
            lines.push_back(line);
    }
    return lines;
}

int countLog(const std::string &buffer, char priority, const std::string &tag,
             const std::string &text)
{
    int count = 0;
    for (const LogLine &line : readLog()) {
        if (line.buffer == buffer && line.priority == priority && line.tag == tag &&
            line.text == text)
            ++count;
    }
    return count;
}

int countLogContaining(const std::string &needle)
{
    int count = 0;
    for (const LogLine &line : readLog()) {
        if (line.text.find(needle) != std::string::npos)
            ++count;
    }
    return count;
}

void setProperty(const std::string &name, const std::string &value)
{
    std::string content;
    // The "=" belongs to the prefix: setting "a.b" replaces "a.b=1" but keeps "a.bc=1".
    std::string prefix = name + "=";
    for (const std::string &line : readLines(propertyPath())) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            content += line + "\n";
    }
    content += prefix + value + "\n";
    writeFile(propertyPath(), content, kSharedFileMode);
}

void clearProperties()
{
    // Emptied rather than removed, so the file stays there with its shared mode.
    writeFile(propertyPath(), "", kSharedFileMode);
}

void unmarkAllSpaceUsers()
{
    constexpr int kUserIds = 100; /* user ids 0 .. 99 */
    for (int userId = 0; userId < kUserIds; ++userId)
        unlink(("/data/system/users/" + std::to_string(userId) + ".xml").c_str());
}

ServiceProcess startNamespaceService(const std::vector<std::string> &args,
                                     const std::string &socketPath)
{
    ServiceProcess service;
    service.socketPath = socketPath;
    service.recordPath =
        gWorkDir + "/service-" + std::to_string(++gServiceCount) + ".record";

    std::vector<std::string> arguments = {builtProgram("zv-namespace-service"), "--socket",
                                          socketPath, "--record", service.recordPath};
    // The caller's arguments follow the built-in ones; startSpaceServices relies on this order for
    // its own --record.
    arguments.insert(arguments.end(), args.begin(), args.end());
    pid_t pid = zv_launch_service(arguments, kServiceStartTimeoutMs);
    if (pid < 0) {
        ADD_FAILURE() << "zv-namespace-service did not become ready on " << socketPath << ": "
                      << strerror(errno);
        return service;
    }
    service.pid = pid;
    return service;
}

void stopService(ServiceProcess &service)
{
    // A service that failed to start has pid -1, and kill(-1, ...) would signal every process this
    // one may signal.
    if (service.pid <= 0)
        return;
    kill(service.pid, SIGTERM);
    int status = 0;
    if (!waitBounded(service.pid, kServiceStopTimeoutMs, &status)) {
        ADD_FAILURE() << "zv-namespace-service ignored SIGTERM; killed";
        killAndReap(service.pid);
        // A killed process cannot remove its own socket, so its path is cleared here.
        unlink(service.socketPath.c_str());
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "zv-namespace-service ended with status " << status;
    }
    service.pid = -1;
}

std::vector<std::string> readRecord(const ServiceProcess &service)
{
    return readLines(service.recordPath);
}

std::vector<std::string> waitForRecord(const ServiceProcess &service, size_t count,
                                       int timeoutMs)
{
    // After a timeout the result may hold fewer than count lines, so callers check the size before
    // indexing.
    long long deadline = nowMs() + timeoutMs;
    std::vector<std::string> lines = readRecord(service);
    while (lines.size() < count && nowMs() < deadline) {
        usleep(kPollStepMs * 1000);
        lines = readRecord(service);
    }
    return lines;
}

int waitChild(pid_t pid, int timeoutMs)
{
    // waitpid(-1, ...) would reap any child, perhaps one that another helper is waiting for.
    if (pid < 0)
        return -1;
    int status = 0;
    if (!waitBounded(pid, timeoutMs, &status)) {
        killAndReap(pid);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runAs(uid_t uid, gid_t gid, int (*fn)(void *), void *arg)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The user goes last: once it is an unprivileged one, the process may no longer change its
        // groups.
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            kill(getpid(), SIGKILL); /* reported to the parent as -1 */
        // _exit skips the exit handlers and the stdio buffers copied from the parent. The mask
        // turns -1 into 255 and 256 into 0, so fn should keep to 0..255.
        _exit(fn(arg) & 0xff);
    }
    return waitChild(pid, kRunAsTimeoutMs);
}

int runProgram(const std::vector<std::string> &arguments, int timeoutMs)
{
    if (arguments.empty())
        return -1;
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // execv does not search PATH, so the first argument must be a path. It returns only on
        // failure, which the caller sees as status 127.
        execv(argv[0], argv.data());
        _exit(kExecFailedStatus);
    }
    return waitChild(pid, timeoutMs);
}

std::string builtProgram(const std::string &name)
{
    return std::string(ZV_BUILD_BIN_DIR) + "/" + name;
}

int countOpenFds()
{
    // The count includes ".", ".." and the descriptor of this directory stream: with 0, 1 and 2
    // open it is 6. The surplus is the same each time, so differences between two counts are
    // exact.
    DIR *dir = opendir("/proc/self/fd");
    int count = 0;
    while (dir != nullptr && readdir(dir) != nullptr)
        ++count;
    if (dir != nullptr)
        closedir(dir);
    return count;
}

void startCall(BackgroundCall *call, std::function<int()> fn)
{
    // The thread keeps the pointer, so call must stay in place until it is joined. tid is stored
    // before fn runs, so that blockedIn can find the thread. Use a new BackgroundCall for each
    // call: finished is not reset, and assigning over a joinable thread ends the program.
    call->thread = std::thread([call, fn] {
        call->tid = static_cast<pid_t>(syscall(SYS_gettid));
        call->result = fn();
        call->finished = true;
    });
}

namespace {

constexpr int kBlockedWaitMs = 30000;

/* The system call thread tid sleeps in, or -1 when it is running or not
 * sleeping inside one. */
long sleepingSyscall(pid_t tid)
{
    std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread name stands in parentheses and may itself hold spaces or ")", so the state is
    // found from the last one: in "42 (a) b) S" it is the S.
    size_t end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'S')
        return -1;
    std::ifstream current(task + "/syscall");
    long number = -1;
    if (!(current >> number)) /* "running" */
        return -1;
    return number;
}

} // namespace

bool blockedIn(BackgroundCall *call, std::initializer_list<long> syscalls)
{
    long long deadline = nowMs() + kBlockedWaitMs;
    while (!call->finished && nowMs() < deadline) {
        // 0 means the thread has not stored its id yet; the loop then just tries again.
        pid_t tid = call->tid;
        long number = tid == 0 ? -1 : sleepingSyscall(tid);
        for (long wanted : syscalls)
            if (number == wanted)
                return true;
        sched_yield();
    }
    return false;
}

int finishCall(BackgroundCall *call)
{
    // result is a plain int, so it may be read only after the join. A second join would throw, so
    // call this once per startCall.
    call->thread.join();
    return call->result;
}

} // namespace zvtest
