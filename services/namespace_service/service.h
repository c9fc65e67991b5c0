/*
 * The stand-in namespace service: internal interfaces between its files.
 *
 * One process serves one role on one datagram socket. Only the namespace
 * role exists so far; a role is its scrambling key plus its table of
 * default replies, so further roles (create, init) add a table and a key.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include <libnamespaces.h>

#include "stand_in.h"

namespace zvsvc {

constexpr const char kDefaultSocketPath[] = "/dev/socket/zv/zvService";

/* How the service answers one request code. */
enum class ReplyKind {
    Value,        /* the value, no descriptor */
    ValueWithFd,  /* the value with the code's region descriptor */
    RegionFd,     /* SVC_FD_FOLLOWS with the code's region descriptor */
    NoFd,         /* SVC_FD_FOLLOWS without control data */
    TwoFd,        /* SVC_FD_FOLLOWS with both region descriptors at once */
    SizedRegion,  /* SVC_FD_FOLLOWS with a fresh region of `value` bytes */
    Short,        /* a 2-byte datagram */
    Empty,        /* a zero-length datagram */
    None,         /* no reply at all ("none", or "silent") */
    Twice,        /* the value, no descriptor, sent two times */
    PidAnswer,    /* the PidTable's answer for the pid and user asked about */
};

struct ReplyChoice {
    ReplyKind kind;
    int32_t value;
};

struct CodeReply {
    int32_t code;
    ReplyChoice reply;
};

struct Options {
    DaemonOptions daemon{kDefaultSocketPath};
    std::vector<CodeReply> replies; /* --reply overrides, last one wins */
    std::vector<PidTableEntry> pidEntries; /* --pid-entry: fixed PidTable entries */
    /* --enable-net-namespaces: clear netNamespacesDisabled once a client
     * has initialised NamespaceData, as a device's service does after boot */
    bool enableNetNamespaces = false;
};

/* The two shared regions handed out by descriptor, and the service's own
 * views of them: NamespaceData read-only (the service never takes its
 * locks), the PidTable writable (the service is its only writer). */
struct Regions {
    int namespaceDataFd = -1;
    int pidTableFd = -1;
    const NamespaceData *namespaceData = nullptr;
    PidTable *pidTable = nullptr;
    /* The one byte of NamespaceData the service writes, netNamespacesDisabled;
     * mapped writable only with --enable-net-namespaces, null otherwise. */
    uint8_t *netNamespacesDisabled = nullptr;
};

/* options.cpp: 0, or -1 after a message on stderr. */
int parseOptions(int argc, char **argv, Options *options);

/* regions.cpp: both regions as 4096 zero bytes of anonymous shared memory;
 * with writableFlag, a writable view of netNamespacesDisabled too. */
int createRegions(Regions *regions, bool writableFlag);
void closeRegions(Regions *regions);

/* net_namespaces.cpp: clearing netNamespacesDisabled after a client's
 * initialisation. Armed once the NamespaceData descriptor was handed out. */
struct NetNamespacesSwitch {
    bool armed = false;
    bool done = false;
    long long markSeenMs = -1; /* when the initialisation mark appeared */
};
/* Looks at the region once; returns how soon to look again (ms), -1 when
 * there is nothing more to watch. */
int watchNetNamespaces(NetNamespacesSwitch *watch, const Regions &regions, int recordFd);

/* pid_table.cpp: rebuilds the PidTable from the known spaces and /proc. */
void refreshPidTable(const Regions &regions, const Options &options);
/* The namespace pid of pid in the space of user, or -1. */
int32_t lookUpPid(const Regions &regions, int32_t pid, int32_t user);

/* reply.cpp: sends the reply that choice describes for a request of code. */
void sendReply(int socketFd, const Datagram &request, int32_t code, const ReplyChoice &choice,
               const Regions &regions);

/* namespace_role.cpp: answers one datagram of the namespace role; the
 * request's code, or 0 when its sender was refused. */
int32_t serveNamespaceRequest(int socketFd, int recordFd, Datagram &datagram,
                           const Options &options, const Regions &regions);

} // namespace zvsvc
