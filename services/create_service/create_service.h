/*
 * The stand-in create service: internal interfaces between its files.
 *
 * It makes real spaces: a process in new pid and mount namespaces running
 * as "/system/bin/namespaceInit", the space's init service beside it, and
 * the space's NamespaceTable slot in the shared region.
 */
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "stand_in.h"

namespace zvcreate {

constexpr const char kDefaultSocketPath[] = "/dev/socket/zv/namespaceCreate";
/* The init service of space U listens on this path followed by U. */
constexpr const char kInitServiceBasePath[] = "/dev/socket/zv/initSvc";
/* What processes inside a space see as their pid 1. */
constexpr const char kNamespaceInitName[] = "/system/bin/namespaceInit";

/* How the service answers a request code. */
enum class CreateReply {
    Serve,       /* do the work, answer 0 (or its failure) */
    Value,       /* answer value without doing anything */
    AfterCreate, /* create the space, then answer value */
    NoSlot,      /* answer 0 without creating anything */
    None,        /* no answer */
    Silent,      /* take the request, do nothing for it, never answer */
};

struct CodeReply {
    int32_t code;
    CreateReply kind;
    int32_t value;
};

struct Options {
    zvsvc::DaemonOptions daemon{kDefaultSocketPath};
    const char *initRecordPath = nullptr; /* handed to every init service */
    std::string initProgram;              /* zv-namespace-init */
    std::string initServiceProgram;       /* zv-init-service; may not exist */
    bool bindOnSignal = false; /* bind only on SIGUSR1 */
    /* --host-proc: spaces keep the /proc they start with instead of one of
     * their own (for tests that read host pids inside a space's mounts) */
    bool hostProc = false;
    int bindDelayMs = 0;       /* bind this long after start */
    std::vector<CodeReply> replies;
};

/* One space this service made. */
struct Space {
    int32_t user;
    pid_t initPid;        /* 0 once reaped */
    pid_t initServicePid; /* 0 once reaped, or when none was started */
};

/* options.cpp: 0, or -1 after a message on stderr. */
int parseOptions(int argc, char **argv, Options *options);

/* spaces.cpp */
/* Starts the space's init and init service; 0, or -1 with nothing left. */
int startSpace(const Options &options, int32_t user, Space *space);
/* Ends what is left of a space and reaps it. */
void releaseSpace(Space *space);
/* Notes a reaped child in the space list. */
void noteReaped(std::vector<Space> &spaces, pid_t pid);

/* propagation.cpp: makes the root namespace's /data a shared mount, so that
 * the spaces (slaves of it) see later mounts and unmounts under it; a
 * warning when it cannot. */
void shareDataMounts();

/* slot.cpp: allocates the space's slot and fills initPid and initSvcAddr
 * (the placing process holds tableMutex: never take it); 0 or -1. */
int fillSlot(int32_t user, pid_t initPid);

/* requests.cpp: answers one admitted datagram. */
void serveCreateRequest(int socketFd, int recordFd, zvsvc::Datagram &datagram,
                        const Options &options, std::vector<Space> &spaces);

} // namespace zvcreate
