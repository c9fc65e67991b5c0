/*
 * Shared helpers of the test programs. The test main (test_main.cpp) enters
 * the sandbox (tools/sandbox) before any test runs and points ZV_LOG_FILE and
 * ZV_PROPERTY_FILE at files of its own inside it.
 */
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace zvtest {

/* The test program's private working directory (inside the sandbox): the
 * log file, the property file and the service records live here. */
const std::string &workDir();

/* ---- log capture (the sink named by ZV_LOG_FILE) ---- */
struct LogLine {
    std::string buffer;  /* "main", "system", ... */
    char priority;       /* 'D', 'I', 'W', 'E', ... */
    std::string tag;
    std::string text;
};
void clearLog();
std::vector<LogLine> readLog();
/* Number of lines with this buffer, priority, tag and exact text. */
int countLog(const std::string &buffer, char priority, const std::string &tag,
             const std::string &text);
/* Lines whose text contains the needle, in any buffer/priority/tag. */
int countLogContaining(const std::string &needle);

/* ---- system properties (the file named by ZV_PROPERTY_FILE) ---- */
void setProperty(const std::string &name, const std::string &value);
void clearProperties();

/* ---- space users (the per-user files "/data/system/users/<id>.xml") ---- */
/* Removes every user's file: no user is a space user until a test marks
 * one again. */
void unmarkAllSpaceUsers();

/* ---- the stand-in namespace service ---- */
struct ServiceProcess {
    pid_t pid = -1;
    std::string socketPath;
    std::string recordPath; /* one line per accepted request */
};
/* Starts zv-namespace-service on socketPath (default: the library's default
 * socket) with extra command-line arguments (e.g. "--reply", "-2=nofd"),
 * recording into a fresh file of the working directory, and waits (5 s at
 * most) until it is bound. Fails the calling test on error (pid stays -1).
 * The service logs with the tag "ZvNamespaceService" into the same log. */
ServiceProcess startNamespaceService(const std::vector<std::string> &args = {},
                                     const std::string &socketPath = "/dev/socket/zv/zvService");
/* SIGTERM, then SIGKILL after 5 s; a service that did not end cleanly
 * fails the calling test. */
void stopService(ServiceProcess &service);
std::vector<std::string> readRecord(const ServiceProcess &service);
/* Waits (bounded by timeoutMs) until the record has at least count lines;
 * returns what it has then. */
std::vector<std::string> waitForRecord(const ServiceProcess &service, size_t count,
                                       int timeoutMs = 5000);

/* Descriptors open in this process (leak checks compare two counts). */
int countOpenFds();

/* Waits for the child pid at most timeoutMs; returns its exit status, or
 * -1 when it died of a signal or did not end in time (it is then killed). */
int waitChild(pid_t pid, int timeoutMs = 30000);

/* Runs fn in a forked child that first drops its supplementary groups and
 * switches to uid/gid (real, effective and saved); returns the child's exit
 * status (fn's return value, 0..255), or -1 when the switch failed, the
 * child died of a signal or did not end within 30 s (it is then killed).
 * gtest assertions inside fn do not reach the parent: return a code. */
int runAs(uid_t uid, gid_t gid, int (*fn)(void *), void *arg);

/* Runs argv[0] with argv and waits at most timeoutMs; returns its exit
 * status, or -1 when it died of a signal or had to be killed. */
int runProgram(const std::vector<std::string> &argv, int timeoutMs = 10000);

/* ---- a call blocked in the kernel ---- */
/* One call run on a thread of its own, so that a test can act once that
 * thread is known to wait inside a system call, never after a timed pause. */
struct BackgroundCall {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> finished{false};
    int result = 0;
    std::thread thread;
    ~BackgroundCall()
    {
        if (thread.joinable())
            thread.join();
    }
};
void startCall(BackgroundCall *call, std::function<int()> fn);
/* True once the call's thread sleeps (state S) inside one of the system
 * calls (numbers from <sys/syscall.h>); false when the call returned first
 * or 30 s went by. */
bool blockedIn(BackgroundCall *call, std::initializer_list<long> syscalls);
/* Joins the thread; the call's result. */
int finishCall(BackgroundCall *call);

/* Path of a program built beside the tests (e.g. "zv-namespace-service"). */
std::string builtProgram(const std::string &name);

} // namespace zvtest
