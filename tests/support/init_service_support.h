/*
 * The stand-in init service of a space for the tests: starting it at the
 * conventional address, reading its record lines, and a process that plays
 * the space's init process.
 */
#pragma once

#include "zv_test_support.h"

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace zvtest {

/* "/dev/socket/zv/initSvc<user>" */
std::string initServiceSocket(int user);

/* Starts zv-init-service for namespace user number `user` whose init process
 * is initPid, recording into a fresh file of the working directory, with
 * extra arguments (e.g. "--reply", "-12:2=-201"); waits (5 s at most) until
 * it is bound. Fails the calling test on error (pid stays -1). Stop it with
 * stopService. */
ServiceProcess startInitService(int user, pid_t initPid, const std::vector<std::string> &args = {});

/* The words of a record line: "key=value" words by key; the first word, when
 * it has no '=', under "event" ("violation", "reply", ...). Received records
 * have no event word. */
std::map<std::string, std::string> recordFields(const std::string &line);
/* The record lines of received records (no event word), in order. */
std::vector<std::map<std::string, std::string>> receivedRecords(const ServiceProcess &service);
/* The lines with this event word. */
std::vector<std::map<std::string, std::string>> recordEvents(const ServiceProcess &service,
                                                            const std::string &event);

/* Bytes as the lowercase hex of a record line's "bytes" word. */
std::string hexOf(const void *bytes, size_t length);

/* A child that only waits to be killed: a space's init process for the
 * init service to end (the launcher's zv_start_stand_in_init). */
pid_t startStandInInit();
/* Kills (if still there) and reaps it; returns the signal that ended it, or
 * 0 when it was not ended by a signal. */
int reapStandInInit(pid_t pid);

} // namespace zvtest
