/*
 * The three services of the spaces, started together in the test's
 * sandbox: the namespace service, the create service (which starts each
 * space's init and init service) and, through it, the init services. All
 * of them append to one record file, so that the order in which requests
 * reached the different services can be read from it.
 */
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <zv_app_start_client.h>

#include "zv_test_support.h"

namespace zvtest {

constexpr const char kCreateSocketPath[] = "/dev/socket/zv/namespaceCreate";

struct SpaceServices {
    ServiceProcess namespaceService;
    pid_t createService = -1;
    std::string recordPath;
};

/* True when zv-init-service is built beside the tests. */
bool initServiceBuilt();

/* Which /proc the spaces get: their own, as on a device (the default), or
 * the sandbox's (the create service's --host-proc), only for a test that
 * shows what goes wrong without one. A process in a space's mount namespace
 * then sees the space's pids only: a test that looks at host pids after a
 * join opens the host's /proc before it. */
enum class SpaceProc { Own, Host };

/* Starts the namespace service (with namespaceArgs) and the create service
 * (with createArgs); fails the calling test on error. */
SpaceServices startSpaceServices(const std::vector<std::string> &namespaceArgs = {},
                                 const std::vector<std::string> &createArgs = {},
                                 SpaceProc proc = SpaceProc::Own);
/* Stops both (the create service ends its spaces first). */
void stopSpaceServices(SpaceServices &services);

/* The shared record, one line per request in arrival order. */
std::vector<std::string> readSpaceRecord(const SpaceServices &services);
/* The codes of the record's lines ("code=N ..."), in order. */
std::vector<int> recordedCodes(const SpaceServices &services);

/* Sends one ServiceMsg to the create service, scrambled with its key, from
 * a socket of its own, and returns the reply (-1000 when none came). */
int createServiceRequest(int32_t code, int32_t user);
/* The same without waiting for a reply; true when sent. */
bool createServiceSend(int32_t code, int32_t user);
/* The same from the caller's socket (rawClient), whose replies it reads. */
bool createServiceSendFrom(int fd, int32_t code, int32_t user);

/* ---- the app-start stand-in (zv-app-start) ---- */
using AppStartServer = zv_app_start_server;
/* Starts zv-app-start with args and only the standard descriptors, and
 * waits (bounded) for its "ready" line; fails the calling test on error. */
AppStartServer startAppStart(const std::vector<std::string> &args = {});
/* One request line. */
bool appStartRequest(AppStartServer &server, const std::string &line);
/* The lines of the server and its apps up to the first one for which done
 * says true (included), in order; what there is when timeoutMs went by. */
std::vector<std::string> appStartLines(AppStartServer &server,
                                       const std::function<bool(const std::string &)> &done,
                                       int timeoutMs = 10000);
/* Ends its input, waits for it (bounded, then SIGKILL); its exit status, -1. */
int stopAppStart(AppStartServer &server);

} // namespace zvtest
