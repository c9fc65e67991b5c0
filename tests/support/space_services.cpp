#include "space_services.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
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
        if (reply.length == sizeof(int32_t))
            result = reply.value;
        closeAll(reply.fds);
    }
    close(fd);
    return result;
}

namespace {

constexpr int kAppStartTimeoutMs = 10000;
constexpr int kAppStartExecFailed = 127;

long long monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/* Descriptors of the test process are no business of the server's: its
 * apps would report them as inherited. */
void closeAllButStandard()
{
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
}

} // namespace

AppStartServer startAppStart(const std::vector<std::string> &args)
{
    AppStartServer server;
    int toServer[2];
    int fromServer[2];
    if (pipe2(toServer, O_CLOEXEC) != 0 || pipe2(fromServer, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipes: " << strerror(errno);
        return server;
    }
    std::vector<std::string> arguments = {builtProgram("zv-app-start")};
    arguments.insert(arguments.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(toServer[0], STDIN_FILENO) < 0 || dup2(fromServer[1], STDOUT_FILENO) < 0)
            _exit(kAppStartExecFailed);
        closeAllButStandard();
        std::vector<char *> argv;
        for (std::string &argument : arguments)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(kAppStartExecFailed);
    }
    close(toServer[0]);
    close(fromServer[1]);
    server.pid = pid;
    server.input = toServer[1];
    server.output = fromServer[0];
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return server;
    }
    std::vector<std::string> lines = appStartLines(
        server, [](const std::string &line) { return line.rfind("ready ", 0) == 0; });
    if (lines.empty() || lines.back().rfind("ready ", 0) != 0)
        ADD_FAILURE() << "zv-app-start did not become ready";
    else
        server.readyLine = lines.back();
    return server;
}

bool appStartRequest(AppStartServer &server, const std::string &line)
{
    std::string text = line + "\n";
    return server.input >= 0 &&
           write(server.input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::vector<std::string> appStartLines(AppStartServer &server,
                                       const std::function<bool(const std::string &)> &done,
                                       int timeoutMs)
{
    std::vector<std::string> lines;
    long long deadline = monotonicMs() + timeoutMs;
    for (;;) {
        size_t end;
        while ((end = server.buffered.find('\n')) != std::string::npos) {
            lines.push_back(server.buffered.substr(0, end));
            server.buffered.erase(0, end + 1);
            if (done(lines.back()))
                return lines;
        }
        int left = static_cast<int>(deadline - monotonicMs());
        pollfd watched{server.output, POLLIN, 0};
        if (server.output < 0 || left <= 0 || poll(&watched, 1, left) <= 0)
            return lines;
        char chunk[4096];
        ssize_t got = read(server.output, chunk, sizeof(chunk));
        if (got <= 0)
            return lines;
        server.buffered.append(chunk, static_cast<size_t>(got));
    }
}

int stopAppStart(AppStartServer &server)
{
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
