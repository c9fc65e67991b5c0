/*
 * The day's side of zv-app-start, the process that starts every app: one
 * request line per app, and the server's and the app's report lines read
 * back. Apps are started one at a time, so the next app line after a
 * request is that app's; "ended" lines may come at any time and are kept
 * until someone waits for them.
 */
#include "day.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace zvday {
namespace {

constexpr int kReadyTimeoutMs = 10000;
constexpr int kAppTimeoutMs = 15000;
constexpr int kEndTimeoutMs = 10000;
constexpr int kExecFailed = 127;
constexpr int kAppId = 10050;
constexpr int kUidsPerUser = 100000;

bool startsWith(const std::string &line, const char *prefix)
{
    return line.compare(0, strlen(prefix), prefix) == 0;
}

Words wordsOf(const std::string &line)
{
    Words words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        size_t equals = word.find('=');
        if (equals != std::string::npos)
            words[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return words;
}

/* The next line of the server's output, or false at the bound. */
bool nextLine(AppServer &server, long long deadline, std::string *line)
{
    for (;;) {
        size_t end = server.buffered.find('\n');
        if (end != std::string::npos) {
            *line = server.buffered.substr(0, end);
            server.buffered.erase(0, end + 1);
            return true;
        }
        int left = static_cast<int>(deadline - nowMs());
        pollfd watched{server.output, POLLIN, 0};
        if (left <= 0)
            return false;
        int ready = poll(&watched, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[4096];
        ssize_t got = read(server.output, chunk, sizeof(chunk));
        if (got <= 0)
            return false;
        server.buffered.append(chunk, static_cast<size_t>(got));
    }
}

bool request(AppServer &server, const std::string &line)
{
    std::string text = line + "\n";
    return server.input >= 0 &&
           write(server.input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

/* The server gets only the standard descriptors, as a device's does from
 * its init: anything else would show in every app's descriptor list. */
void closeAllButStandard()
{
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
}

} // namespace

int appUid(int userId, int offset)
{
    return userId * kUidsPerUser + kAppId + offset;
}

bool startAppServer(Day &day)
{
    int toServer[2];
    int fromServer[2];
    if (pipe2(toServer, O_CLOEXEC) != 0)
        return false;
    if (pipe2(fromServer, O_CLOEXEC) != 0) {
        close(toServer[0]);
        close(toServer[1]);
        return false;
    }
    std::string path = program(day, "zv-app-start");
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(toServer[0], STDIN_FILENO) < 0 || dup2(fromServer[1], STDOUT_FILENO) < 0)
            _exit(kExecFailed);
        closeAllButStandard();
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        _exit(kExecFailed);
    }
    close(toServer[0]);
    close(fromServer[1]);
    day.server.pid = pid;
    day.server.input = toServer[1];
    day.server.output = fromServer[0];
    if (pid < 0)
        return false;
    long long deadline = nowMs() + kReadyTimeoutMs;
    std::string line;
    while (nextLine(day.server, deadline, &line)) {
        if (startsWith(line, "ready ")) {
            day.server.readyLine = line;
            return true;
        }
    }
    return false;
}

App &startApp(Day &day, const std::string &label, int uid, const std::string &seinfo,
              const std::string &package, const std::string &args)
{
    day.apps.emplace_back();
    App &app = day.apps.back();
    app.label = label;
    app.uid = uid;
    std::string line = "start " + std::to_string(uid) + " " + seinfo + " " + package + " " +
                       program(day, "zv-app-check") + (args.empty() ? "" : " " + args);
    if (!request(day.server, line))
        return app;
    long long deadline = nowMs() + kAppTimeoutMs;
    bool haveStarted = false;
    bool haveLine = false;
    while (!(haveStarted && haveLine) && nextLine(day.server, deadline, &line)) {
        if (startsWith(line, "started ") || startsWith(line, "failed ")) {
            app.started = wordsOf(line);
            app.started["event"] = line.substr(0, line.find(' '));
            haveStarted = true;
            if (app.started["event"] == "failed")
                break;
        } else if (startsWith(line, "app ")) {
            app.line = wordsOf(line);
            haveLine = true;
        } else {
            day.server.unclaimed.push_back(line);
        }
    }
    if (app.started["event"] == "started")
        app.pid = atoi(app.started["pid"].c_str());
    app.running = app.pid > 0 && args.find("--stay") != std::string::npos;
    return app;
}

bool stopApp(Day &day, App &app, std::string *ended)
{
    const std::string mark = "ended pid=" + std::to_string(app.pid) + " ";
    if (app.pid <= 0 || !request(day.server, "stop " + std::to_string(app.pid)))
        return false;
    long long deadline = nowMs() + kEndTimeoutMs;
    for (;;) {
        for (auto it = day.server.unclaimed.begin(); it != day.server.unclaimed.end(); ++it) {
            if (startsWith(*it, mark.c_str())) {
                *ended = *it;
                day.server.unclaimed.erase(it);
                app.running = false;
                return true;
            }
        }
        std::string line;
        if (!nextLine(day.server, deadline, &line))
            return false;
        day.server.unclaimed.push_back(line);
    }
}

void stopAppServer(Day &day)
{
    AppServer &server = day.server;
    if (server.input >= 0)
        close(server.input);
    server.input = -1;
    if (server.pid > 0) {
        /* The end of its input ends it once its apps have; then SIGTERM. */
        long long deadline = nowMs() + kEndTimeoutMs;
        while (waitpid(server.pid, nullptr, WNOHANG) == 0) {
            if (nowMs() >= deadline) {
                kill(server.pid, SIGTERM);
                waitpid(server.pid, nullptr, 0);
                break;
            }
            usleep(10000);
        }
    }
    server.pid = -1;
    if (server.output >= 0)
        close(server.output);
    server.output = -1;
}

} // namespace zvday
