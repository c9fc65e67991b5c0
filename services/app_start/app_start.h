/*
 * The stand-in app-start server: internal interfaces between its files.
 *
 * Like the device's process that starts every app, it loads the library
 * once, prepares what every app inherits, and forks one child per request:
 * the pid namespace is joined by the server before the fork (it affects
 * only later children) and left again right after it, the mount namespace
 * by the child, which then runs the app.
 */
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zvapp {

/* One request line of standard input. */
struct Request {
    enum class Kind {
        Nothing, /* an empty line or a comment */
        Start,   /* start UID SEINFO PKG PROGRAM [ARG...]: placed as the library allows */
        Bare,    /* bare UID SEINFO PKG PROGRAM [ARG...]: the same fork and exec, no library */
        Stop,    /* stop PID: SIGTERM to an app this server started */
        Wait,    /* wait: until every app started so far has ended */
    };
    Kind kind = Kind::Nothing;
    int uid = 0;
    const char *seinfo = nullptr; /* "-" on the line: none */
    const char *packageName = nullptr;
    std::vector<char *> argv; /* the program and its arguments, null-terminated */
    pid_t target = 0;         /* stop */
};

/* requests.cpp: splits line (changed in place; the request points into it).
 * false with complaint set when it is no request. */
bool parseRequest(char *line, Request *request, const char **complaint);

struct ServerOptions {
    bool keepRoot = false; /* --keep-root: apps run as root, not as their uid */
    int readyFd = -1;
};

/* What came of one start. */
struct Started {
    pid_t pid = -1;
    bool pidNamespaceJoined = false;   /* set_namespace(pid) in the server */
    bool mountNamespaceJoined = false; /* set_namespace(mount) in the child */
    long long micros = 0;              /* from the request to the app's exec */
    const char *failure = nullptr;     /* null when the app runs */
    int error = 0;                     /* errno of the failure, if any */
    bool fatal = false; /* the server could not leave the space's pid namespace */
};

/* start.cpp: starts one app; the child (if any) is the caller's to reap. */
Started startApp(const Request &request, const ServerOptions &options);

/* Where the reports go, one line in one write each (zvsvc::recordLine): the
 * apps share it, and a reader never sees half a line of either. */
constexpr int kReportFd = 1;

} // namespace zvapp
