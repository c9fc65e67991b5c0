/*
 * The day's side of zv-app-start, the process that starts every app: one
 * request line per app, and the server's and the app's report lines read
 * back. Apps are started one at a time, so the next app line after a
 * request is that app's; "ended" lines may come at any time and are kept
 * until someone waits for them.
 */
#include "day.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace zvday {
namespace {

constexpr int kReadyTimeoutMs = 10000;
constexpr int kAppTimeoutMs = 15000;
constexpr int kEndTimeoutMs = 10000;
constexpr int kAppId = 10050;
constexpr int kUidsPerUser = 100000;

bool startsWith(const std::string &line, const char *prefix)
{
    return line.compare(0, strlen(prefix), prefix) == 0;
}

// Keeps the key=value words of a report line and drops the others: "started pid=812 us=5300" gives
// pid and us. The split is at the first '=', so a value may hold further ones, and a repeated key
// keeps its last value.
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

} // namespace

// User 10 with offset 1 gets 10 * 100000 + 10050 + 1 = 1010051; user 11 with offset 0 gets
// 1110050.
int appUid(int userId, int offset)
{
    return userId * kUidsPerUser + kAppId + offset;
}

bool startAppServer(Day &day)
{
    return zv_start_app_start({program(day, "zv-app-start")}, kReadyTimeoutMs, &day.server.process);
}

App &startApp(Day &day, const std::string &label, int uid, const std::string &seinfo,
              const std::string &package, const std::string &args)
{
    // The entry is added before the request, so a failed start stays in day.apps too. Callers hold
    // the returned reference across later starts, so the container must keep references to older
    // elements valid as it grows.
    day.apps.emplace_back();
    App &app = day.apps.back();
    app.label = label;
    app.uid = uid;
    std::string line = "start " + std::to_string(uid) + " " + seinfo + " " + package + " " +
                       program(day, "zv-app-check") + (args.empty() ? "" : " " + args);
    if (!zv_app_start_request(day.server.process, line))
        return app;
    long long deadline = nowMs() + kAppTimeoutMs;
    bool haveStarted = false;
    bool haveLine = false;
    // The server's line and the app's may come in either order, and one deadline covers both. A
    // "failed" line ends the wait at once instead of letting it run to the deadline.
    while (!(haveStarted && haveLine) && zv_app_start_line(day.server.process, deadline, &line)) {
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
    // Only a started app that was told to stay counts as running; shutDown() stops just those.
    app.running = app.pid > 0 && args.find("--stay") != std::string::npos;
    return app;
}

bool stopApp(Day &day, App &app, std::string *ended)
{
    // The closing space keeps pid 81 from matching the line of pid 812.
    const std::string mark = "ended pid=" + std::to_string(app.pid) + " ";
    if (app.pid <= 0 || !zv_app_start_request(day.server.process, "stop " + std::to_string(app.pid)))
        return false;
    long long deadline = nowMs() + kEndTimeoutMs;
    for (;;) {
        // The line may have arrived while startApp() was reading, so the kept lines are searched
        // before a new one is read. A new line is kept first and looked at on the next pass, which
        // leaves other apps' lines for whoever waits for them.
        for (auto it = day.server.unclaimed.begin(); it != day.server.unclaimed.end(); ++it) {
            if (startsWith(*it, mark.c_str())) {
                *ended = *it;
                day.server.unclaimed.erase(it);
                app.running = false;
                return true;
            }
        }
        std::string line;
        if (!zv_app_start_line(day.server.process, deadline, &line))
            return false;
        day.server.unclaimed.push_back(line);
    }
}

void stopAppServer(Day &day)
{
    zv_app_start_server &server = day.server.process;
    if (server.input >= 0)
        close(server.input);
    // The -1 values set here and below make a second call do nothing.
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
    // Closed only after the server has gone, so its last report lines still have an open reader.
    if (server.output >= 0)
        close(server.output);
    server.output = -1;
}

} // namespace zvday
