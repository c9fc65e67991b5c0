#include "demo_support.h"

#include <zv_service_launcher.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <sstream>

namespace zvdemo {
namespace {

constexpr int kReadyTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 5000;

/* What each request is, and what the service answers by default. */
struct RequestName {
    int code;
    const char *name;
    const char *answer;
};
constexpr RequestName kRequestNames[] = {
    {-2, "send_fd_request for NamespaceData", "-200 with the region's descriptor"},
    {-1, "send_fd_request for the PidTable", "-200 with the region's descriptor"},
    {-4, "send_pid", "-1 (no namespace pid)"},
    {-6, "mntbndnet_uid", "0"},
    {-7, "umntnet_uid", "0"},
    {-20, "netns_connect_setup", "0 (success)"},
    {-22, "change_veth_net", "0"},
    {-125, "ecryptfsMountRemovable", "-202 (done)"},
    {-126, "ecryptfsUnmountRemovable", "-202 (done)"},
    {-127, "wipeRemovableUserDir", "-202 (done)"},
};


void printRecordLine(const std::string &line)
{
    auto fields = fieldsOf(line);
    std::string who = "pid " + fields["pid"] + " (uid " + fields["uid"] + ", gid " +
                      fields["gid"] + ")";
    if (fields.count("refused")) {
        printf("    %s: refused, the sender is not root or system\n", who.c_str());
        return;
    }
    if (fields.count("malformed")) {
        printf("    %s: malformed request of %s bytes, answered -1\n", who.c_str(),
               fields["len"].c_str());
        return;
    }
    int code = atoi(fields["code"].c_str());
    for (const RequestName &request : kRequestNames) {
        if (request.code == code) {
            printf("    %s: %s (code %d, args %s/%s/%s) -> answered %s\n", who.c_str(),
                   request.name, code, fields["arg1"].c_str(), fields["arg2"].c_str(),
                   fields["arg3"].c_str(), request.answer);
            return;
        }
    }
    printf("    %s: unknown request code %d -> answered -1\n", who.c_str(), code);
}

} // namespace

std::map<std::string, std::string> fieldsOf(const std::string &line)
{
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        size_t equals = word.find('=');
        if (equals != std::string::npos)
            fields[word.substr(0, equals)] = word.substr(equals + 1);
        else
            fields[word] = "";
    }
    return fields;
}

bool startService(const std::string &workDir, Service *service)
{
    std::string program = builtProgram("zv-namespace-service");
    service->recordPath = workDir + "/service.record";
    pid_t pid = zv_launch_service(
        {program, "--socket", kServiceSocket, "--record", service->recordPath}, kReadyTimeoutMs);
    if (pid < 0) {
        fprintf(stderr, "zv-demo: %s did not start: %s\n", program.c_str(), strerror(errno));
        return false;
    }
    service->pid = pid;
    return true;
}

void stopService(Service *service)
{
    if (service->pid <= 0)
        return;
    kill(service->pid, SIGTERM);
    waitChild(service->pid, kStopTimeoutMs);
    service->pid = -1;
}

void printServiceRecord(const Service &service, size_t from)
{
    std::vector<std::string> lines = readLines(service.recordPath);
    if (lines.size() <= from) {
        printf("    (no requests)\n");
        return;
    }
    for (size_t i = from; i < lines.size(); ++i)
        printRecordLine(lines[i]);
}

} // namespace zvdemo
