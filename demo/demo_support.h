/*
 * Helpers of zv-demo: the stand-in service it starts, the log it shows, and
 * the files of its working directory.
 */
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace zvdemo {

constexpr const char kServiceSocket[] = "/dev/socket/zv/zvService";
constexpr int kChildTimeoutMs = 20000;

struct Service {
    pid_t pid = -1;
    std::string recordPath;
};

/* demo_files.cpp: the working directory with the log and property files
 * (writable by every user the demo switches to); empty on failure. */
std::string prepareWorkDir(const std::vector<std::string> &properties);
/* The start of a demo that builds namespaces: line-buffered output, root
 * (else "program: run as root (why)"), the sandbox, and the working
 * directory with properties; that directory, or empty on failure. */
std::string enterAsRoot(const char *program, const char *why,
                        const std::vector<std::string> &properties);
std::string builtProgram(const std::string &name);
std::vector<std::string> readLines(const std::string &path);
/* Waits for pid at most timeoutMs, then kills it; its exit status or -1. */
int waitChild(pid_t pid, int timeoutMs);

/* demo_service.cpp */
bool startService(const std::string &workDir, Service *service);
void stopService(Service *service);
/* The words of a record line: "key=value" by key, a bare word as a key
 * with an empty value. */
std::map<std::string, std::string> fieldsOf(const std::string &line);
/* The service's record, as plain sentences, from line `from` on. */
void printServiceRecord(const Service &service, size_t from);

/* demo_log.cpp: the lines of one process with one tag, minus the prefix. */
void printLogOf(const std::string &logPath, pid_t pid, const std::string &tag);
bool logHas(const std::string &logPath, pid_t pid, const std::string &text);

} // namespace zvdemo
