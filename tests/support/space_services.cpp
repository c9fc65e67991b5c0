/*
 * Runs the namespace and create services as child processes with one shared record file, and sends
 * the create service raw datagrams. startSpaceServices launches the namespace service first and
 * stopSpaceServices ends it last, so it spans the create service's life. Requests pass through
 * sendCreateRequest, which scrambles them; their effect is read from the reply or the record. The
 * app-start helpers stand apart and hold a child process and its two descriptors until
 * stopAppStart.
 */
#include "space_services.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <libnamespaces.h>
#include <settings.h>
#include <zv_service_launcher.h>
#include <zvutil/zvutil.h>

#include "raw_socket.h"

namespace zvtest {
namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 10000;
constexpr int kNoReply = -1000;
// Raised before use, so the first start records into spaces-1.record and the next into
// spaces-2.record.
int gSpaceServicesCount = 0;

} // namespace

bool initServiceBuilt()
{
    return access(builtProgram("zv-init-service").c_str(), X_OK) == 0;
}

SpaceServices startSpaceServices(const std::vector<std::string> &namespaceArgs,
                                 const std::vector<std::string> &createArgs, SpaceProc proc)
{
    SpaceServices services;
    services.recordPath =
        workDir() + "/spaces-" + std::to_string(++gSpaceServicesCount) + ".record";
    std::vector<std::string> args = namespaceArgs;
    args.push_back("--record");
    args.push_back(services.recordPath);
    services.namespaceService = startNamespaceService(args);
    // startNamespaceService picks a service-N.record of its own and passes it ahead of these
    // arguments. The shared path comes later on the command line, and this assignment makes
    // readRecord open it too.
    services.namespaceService.recordPath = services.recordPath;
    if (services.namespaceService.pid < 0)
        return services;

    std::vector<std::string> create = {builtProgram("zv-create-service"), "--record",
                                       services.recordPath, "--init-record",
                                       services.recordPath};
    if (proc == SpaceProc::Host)
        create.push_back("--host-proc");
    create.insert(create.end(), createArgs.begin(), createArgs.end());
    services.createService = zv_launch_service(create, kStartTimeoutMs);
    // The namespace service still runs when this launch fails, so the result must go to
    // stopSpaceServices in either case.
    if (services.createService < 0)
        ADD_FAILURE() << "zv-create-service did not become ready: " << strerror(errno);
    return services;
}

void stopSpaceServices(SpaceServices &services)
{
    if (services.createService > 0) {
        kill(services.createService, SIGTERM);
        int status = waitChild(services.createService, kStopTimeoutMs);
        EXPECT_EQ(status, 0) << "zv-create-service did not end cleanly";
        services.createService = -1;
    }
    stopService(services.namespaceService);
}

std::vector<std::string> readSpaceRecord(const SpaceServices &services)
{
    return readRecord(services.namespaceService);
}

std::vector<int> recordedCodes(const SpaceServices &services)
{
    std::vector<int> codes;
    for (const std::string &line : readSpaceRecord(services)) {
        // "code=7 ..." gives 7: atoi starts after the five characters and stops at the space.
        if (line.compare(0, 5, "code=") == 0)
            codes.push_back(atoi(line.c_str() + 5));
    }
    return codes;
}

namespace {

bool sendCreateRequest(int fd, int32_t code, int32_t user)
{
    ServiceMsg request{code, 0, user, 0};
    xorMsg(reinterpret_cast<char *>(&request), sizeof(request), ZV_INIT_SERVICE_KEY,
           ZV_SCRAMBLE_KEY_LENGTH);
    // Already scrambled with the create service's key; rawSend would otherwise add the namespace
    // service's key on top.
    return rawSend(fd, kCreateSocketPath, &request, sizeof(request), false);
}

} // namespace

bool createServiceSendFrom(int fd, int32_t code, int32_t user)
{
    return sendCreateRequest(fd, code, user);
}

bool createServiceSend(int32_t code, int32_t user)
{
    int fd = rawClient();
    bool sent = fd >= 0 && sendCreateRequest(fd, code, user);
    if (fd >= 0)
        close(fd);
    return sent;
}

int createServiceRequest(int32_t code, int32_t user)
{
    int fd = rawClient();
    if (fd < 0)
        return kNoReply;
    int result = kNoReply;
    if (sendCreateRequest(fd, code, user)) {
        RawReply reply = rawReceive(fd, kStopTimeoutMs);
        // A timeout's length of -1 turns into a huge unsigned number in this comparison, so
        // kNoReply stays.
        if (reply.length == sizeof(int32_t))
            result = reply.value;
        // Received descriptors belong to this process now; left open, they would raise
        // countOpenFds.
        closeAll(reply.fds);
    }
    close(fd);
    return result;
}

namespace {

constexpr int kAppStartTimeoutMs = 10000;

} // namespace

AppStartServer startAppStart(const std::vector<std::string> &args)
{
    AppStartServer server;
    std::vector<std::string> arguments = {builtProgram("zv-app-start")};
    arguments.insert(arguments.end(), args.begin(), args.end());
    if (zv_start_app_start(arguments, kAppStartTimeoutMs, &server))
        return server;
    if (server.pid > 0)
        ADD_FAILURE() << "zv-app-start did not become ready";
    else
        ADD_FAILURE() << "cannot start zv-app-start: " << strerror(errno);
    return server;
}

bool appStartRequest(AppStartServer &server, const std::string &line)
{
    return zv_app_start_request(server, line);
}

std::vector<std::string> appStartLines(AppStartServer &server,
                                       const std::function<bool(const std::string &)> &done,
                                       int timeoutMs)
{
    std::vector<std::string> lines;
    // One deadline for the whole loop: lines that keep arriving do not extend it.
    long long deadline = zv_monotonic_ms() + timeoutMs;
    std::string line;
    while (zv_app_start_line(server, deadline, &line)) {
        lines.push_back(line);
        if (done(line))
            break;
    }
    return lines;
}

int stopAppStart(AppStartServer &server)
{
    // End of input asks the program to finish, so this comes before the wait, while the output
    // stays open until after it. The fields end at -1, so a second call closes nothing and returns
    // -1.
    if (server.input >= 0)
        close(server.input);
    server.input = -1;
    int status = server.pid > 0 ? waitChild(server.pid, kAppStartTimeoutMs) : -1;
    server.pid = -1;
    if (server.output >= 0)
        close(server.output);
    server.output = -1;
    return status;
}

} // namespace zvtest
