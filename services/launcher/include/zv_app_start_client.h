/*
 * The caller's side of zv-app-start, the stand-in for the process that
 * starts every app: it reads request lines on its standard input and writes
 * its reports and its apps' lines on its standard output. The tests, the
 * device's day and the benchmark drive it through these.
 */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct zv_app_start_server {
    pid_t pid = -1;
    int input = -1;        /* its requests: the write end of its standard input */
    int output = -1;       /* its reports and its apps' lines: the read end of its output */
    std::string buffered;  /* read but not yet a whole line */
    std::string readyLine; /* its "ready ..." line */
};

/*
 * Runs arguments[0] (zv-app-start) with the arguments that follow, with the
 * pipes as its standard input and output and no other descriptor of this
 * process, and waits up to timeoutMs for its "ready " line. False with
 * errno when it could not be started (server untouched) or did not become
 * ready in time or ended first (ETIMEDOUT; server then holds the child for
 * the caller to stop and reap).
 */
bool zv_start_app_start(const std::vector<std::string> &arguments, int timeoutMs,
                        zv_app_start_server *server);

/* Writes line and its newline; false when it could not be written whole. */
bool zv_app_start_request(zv_app_start_server &server, const std::string &line);

/*
 * The next line of its output (without the newline); false when none came
 * by deadlineMs (on zv_monotonic_ms, zv_service_launcher.h) or its output
 * ended.
 */
bool zv_app_start_line(zv_app_start_server &server, long long deadlineMs, std::string *line);
