/*
 * Launches the init service with a per-user socket and a numbered record file, then turns the text
 * lines of that record into maps a test can query. Both record readers go through the lines afresh
 * on each call and split them with recordFields, one keeping lines without an event word, the
 * other those with a given one. A separate pair starts and reaps a child whose pid can serve as
 * the init process.
 */
#include "init_service_support.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include <zv_service_launcher.h>

namespace zvtest {
namespace {

constexpr int kServiceStartTimeoutMs = 5000;
constexpr const char kInitSocketBase[] = "/dev/socket/zv/initSvc";

// Raised before each launch, so that two services started by this process, even for the same user,
// get different record names.
int gInitServiceCount = 0;

} // namespace

std::string initServiceSocket(int user)
{
    return kInitSocketBase + std::to_string(user);
}

ServiceProcess startInitService(int user, pid_t initPid, const std::vector<std::string> &args)
{
    ServiceProcess service;
    service.socketPath = initServiceSocket(user);
    service.recordPath =
        workDir() + "/init-service-" + std::to_string(++gInitServiceCount) + ".record";
    std::vector<std::string> arguments = {builtProgram("zv-init-service"),
                                          "--socket",
                                          service.socketPath,
                                          "--user",
                                          std::to_string(user),
                                          "--init-pid",
                                          std::to_string(initPid),
                                          "--record",
                                          service.recordPath};
    arguments.insert(arguments.end(), args.begin(), args.end());
    pid_t pid = zv_launch_service(arguments, kServiceStartTimeoutMs);
    if (pid < 0) {
        // ADD_FAILURE marks the test as failed but does not leave it, so the caller goes on and
        // has to check the pid.
        ADD_FAILURE() << "zv-init-service did not become ready on " << service.socketPath << ": "
                      << strerror(errno);
        return service;
    }
    service.pid = pid;
    return service;
}

std::map<std::string, std::string> recordFields(const std::string &line)
{
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    std::string word;
    bool first = true;
    while (words >> word) {
        size_t equals = word.find('=');
        // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; a repeated key keeps
        // its last value. A bare word after the first one is dropped.
        if (equals != std::string::npos)
            fields[word.substr(0, equals)] = word.substr(equals + 1);
        else if (first)
            fields["event"] = word;
        first = false;
    }
    return fields;
}

std::vector<std::map<std::string, std::string>> receivedRecords(const ServiceProcess &service)
{
    std::vector<std::map<std::string, std::string>> records;
    for (const std::string &line : readRecord(service)) {
        auto fields = recordFields(line);
        if (fields.count("event") == 0)
            records.push_back(fields);
    }
    return records;
}

std::vector<std::map<std::string, std::string>> recordEvents(const ServiceProcess &service,
                                                            const std::string &event)
{
    std::vector<std::map<std::string, std::string>> events;
    for (const std::string &line : readRecord(service)) {
        auto fields = recordFields(line);
        // The count comes first because operator[] would add an empty "event" to a line that has
        // none.
        if (fields.count("event") != 0 && fields["event"] == event)
            events.push_back(fields);
    }
    return events;
}

std::string hexOf(const void *bytes, size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 0xf];
    }
    return out;
}

pid_t startStandInInit()
{
    return zv_start_stand_in_init();
}

int reapStandInInit(pid_t pid)
{
    // kill would take 0 or a negative pid as a process group or as every process it may signal, so
    // a failed start must stop here.
    if (pid <= 0)
        return 0;
    // A child that has already ended stays a zombie until waited for, so waitpid still reports how
    // it really ended.
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

} // namespace zvtest
