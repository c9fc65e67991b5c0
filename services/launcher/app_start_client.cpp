#include "zv_app_start_client.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bounded_wait.h"
#include "zv_service_launcher.h"

namespace {

constexpr int kExecFailedStatus = 127;
constexpr char kReadyPrefix[] = "ready ";
constexpr int kFallbackFdLimit = 1024;

/* The server gets only the standard descriptors, as a device's does from
 * its init: anything else of the caller's would show in every app's
 * descriptor list as inherited. */
void closeAllButStandard()
{
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
    for (int fd = 3; fd < kFallbackFdLimit; ++fd)
        close(fd);
}

void closePair(const int fds[2])
{
    close(fds[0]);
    close(fds[1]);
}

} // namespace

bool zv_start_app_start(const std::vector<std::string> &arguments, int timeoutMs,
                        zv_app_start_server *server)
{
    if (arguments.empty()) {
        errno = EINVAL;
        return false;
    }
    /* Built before the fork: the child only execs. */
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    int toServer[2];
    int fromServer[2];
    if (pipe2(toServer, O_CLOEXEC) != 0)
        return false;
    if (pipe2(fromServer, O_CLOEXEC) != 0) {
        int pipeError = errno;
        closePair(toServer);
        errno = pipeError;
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(toServer[0], STDIN_FILENO) < 0 || dup2(fromServer[1], STDOUT_FILENO) < 0)
            _exit(kExecFailedStatus);
        closeAllButStandard();
        execv(argv[0], argv.data());
        _exit(kExecFailedStatus);
    }
    if (pid < 0) {
        int forkError = errno;
        closePair(toServer);
        closePair(fromServer);
        errno = forkError;
        return false;
    }
    close(toServer[0]);
    close(fromServer[1]);
    *server = zv_app_start_server();
    server->pid = pid;
    server->input = toServer[1];
    server->output = fromServer[0];
    long long deadline = zv_monotonic_ms() + timeoutMs;
    std::string line;
    while (zv_app_start_line(*server, deadline, &line)) {
        if (line.compare(0, sizeof(kReadyPrefix) - 1, kReadyPrefix) == 0) {
            server->readyLine = line;
            return true;
        }
    }
    errno = ETIMEDOUT;
    return false;
}

bool zv_app_start_request(zv_app_start_server &server, const std::string &line)
{
    std::string text = line + "\n";
    return server.input >= 0 &&
           write(server.input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool zv_app_start_line(zv_app_start_server &server, long long deadlineMs, std::string *line)
{
    for (;;) {
        size_t end = server.buffered.find('\n');
        if (end != std::string::npos) {
            *line = server.buffered.substr(0, end);
            server.buffered.erase(0, end + 1);
            return true;
        }
        if (server.output < 0 || !zv_wait_readable(server.output, deadlineMs))
            return false;
        char chunk[4096];
        ssize_t got = read(server.output, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        server.buffered.append(chunk, static_cast<size_t>(got));
    }
}
