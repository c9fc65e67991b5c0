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
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <vector>

namespace zvsvc {

constexpr const char kLogTag[] = "ZvNamespaceService";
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
    None,         /* no reply at all */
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
    const char *socketPath = kDefaultSocketPath;
    const char *recordPath = nullptr;
    int readyFd = -1;
    std::vector<CodeReply> replies; /* --reply overrides, last one wins */
};

/* The two shared regions handed out by descriptor. */
struct Regions {
    int namespaceDataFd = -1;
    int pidTableFd = -1;
};

/* Identity of the sender of one datagram, from SCM_CREDENTIALS. */
struct Sender {
    bool known;
    pid_t pid;
    uid_t uid;
    gid_t gid;
};

/* One received datagram with its return address. */
struct Datagram {
    uint8_t *data;
    size_t length;
    bool truncated;
    Sender sender;
    struct sockaddr_un from;
    socklen_t fromLength;
};

/* options.cpp: 0, or -1 after a message on stderr. */
int parseOptions(int argc, char **argv, Options *options);

/* regions.cpp: both regions as 4096 zero bytes of anonymous shared memory. */
int createRegions(Regions *regions);
void closeRegions(Regions *regions);

/* socket.cpp: the bound service socket with SO_PASSCRED, or -1. */
int openServiceSocket(const char *path);

/* record.cpp: the record file (may be absent: then nothing is written). */
int openRecord(const char *path);
void recordLine(int recordFd, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* receive.cpp: one datagram into buffer; 1 received, 0 interrupted, -1. */
int receiveDatagram(int socketFd, uint8_t *buffer, size_t size, Datagram *datagram);

/* reply.cpp: sends the reply that choice describes for a request of code. */
void sendReply(int socketFd, const Datagram &request, int32_t code, const ReplyChoice &choice,
               const Regions &regions);

/* namespace_role.cpp: answers one datagram of the namespace role. */
void serveNamespaceRequest(int socketFd, int recordFd, Datagram &datagram,
                           const Options &options, const Regions &regions);

} // namespace zvsvc
