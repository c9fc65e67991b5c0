/*
 * A service channel: one client socket, a destination, a scrambling key and
 * the names its messages carry. Send, receive and exchange are written once
 * over these records; each service's own rules (when to refuse, what to wait
 * for, where the destination comes from) stay with its named sender.
 *
 * Lock order. Each client socket has its own exchange lock (process-private,
 * recursive, usable again in a child after fork); an exchange - a request up
 * to its last reply - holds the lock of the socket its replies arrive on.
 * Locks are taken only in this order:
 *   tableMutex (shared region)
 *     -> namespace-service socket lock (namespace and init services)
 *       -> create-service socket lock
 *       -> initSvcMsgMutex (shared region)
 * The storage helper socket lock is a leaf: nothing else is taken under it,
 * and it is never taken under another lock. A thread waiting for the create
 * service's socket holds only the create-service socket lock.
 *
 * Waits. An exchange made while a shared lock is held (ZV_BOUNDED) waits at
 * most the reply bound (config/settings.h) for its socket's lock, for each
 * send to a full queue and for its reply; every other exchange waits for
 * them as long as it takes.
 *
 * What the channel trusts: a reply is the next datagram on the process's own
 * client socket that does not come from another client's address, matched
 * to its request by order alone. Before each request whatever is already
 * queued is dropped, so a late or doubled reply cannot shift later answers;
 * a reply that arrives late after a timed-out exchange can still slip in
 * after that drop, since the wire format carries no request number.
 */
#pragma once

#include "common/deadline.h"

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>
#include <sys/un.h>

/* A client socket and what belongs to it. */
typedef struct ZvClientSocket {
    int *fd;                      /* the variable callers see; -1: not open */
    pid_t owner;                  /* process that opened it; -1: none */
    const char *basePath;         /* handed to open_zv_svc */
    bool useSpaceId;              /* its id comes from setSpaceId (else -1) */
    struct sockaddr_un clientAddr; /* storage for open_zv_svc; never read */
    /* The name this process bound, "" while none: what
     * freeNamespaceLibResources may remove. */
    char boundPath[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];
    /* The exchange under way (its lock held) waits at most the reply bound
     * for each send and each reply. */
    bool boundedWaits;
    pthread_mutex_t lock;         /* the exchange lock of this socket */
} ZvClientSocket;

/* When a channel logs its "called from" debug lines. */
typedef enum ZvDebugRule {
    ZV_DEBUG_WHEN_PROCESS_FLAG, /* namespaceDebug == 1 */
    ZV_DEBUG_WHEN_REGION_FLAG,  /* the region's debugEnabled (prtNsDebugMsg) */
    ZV_DEBUG_ALWAYS,
} ZvDebugRule;

typedef struct ZvChannel {
    ZvClientSocket *socket;
    /* Prepared destination; null where each send names its own (the init
     * services, whose addresses come from the namespace table). */
    const struct sockaddr_un *destination;
    const char *key;            /* 12-character scrambling key */
    const char *logTag;
    const char *sendName;       /* reporting name of the sender's messages */
    const char *receiveName;    /* reporting name of the receiver's messages */
    const char *securityPeer;   /* "... trying to send message to %s." */
    const char *requestKind;    /* "Error sending %s request - ..." */
    ZvDebugRule debugRule;
    bool receiveDebugNamesCaller; /* "%s:%d:%d, called from %s:%d." or "%s:%d:%d" */
    bool warnControlLength;     /* warn when a descriptor's control data is not one SCM_RIGHTS */
} ZvChannel;

/* What a request expects back. */
typedef enum ZvReplyKind {
    ZV_REPLY_PLAIN,      /* a value; a descriptor that comes with it is closed */
    ZV_REPLY_DESCRIPTOR, /* SVC_FD_FOLLOWS with exactly one descriptor */
    ZV_REPLY_ANY,        /* either, as recv_zvService_common takes them */
} ZvReplyKind;

/* Whether the waits of an exchange are bounded: those made while a shared
 * lock is held are. */
typedef enum ZvBound {
    ZV_UNBOUNDED,
    ZV_BOUNDED,
} ZvBound;

/* The client sockets. */
extern ZvClientSocket namespaceServiceSocket; /* replies of namespace and init services */
extern ZvClientSocket createServiceSocket;
extern ZvClientSocket storageHelperSocket;

/* The channels. */
extern const ZvChannel namespaceServiceChannel;
extern const ZvChannel createServiceChannel;
extern const ZvChannel initServiceChannel;
extern const ZvChannel storageHelperChannel;

void lockClientSocket(ZvClientSocket *socket);
/* The same within the reply bound, for a thread that holds a shared lock;
 * false (nothing held) when the bound passed. */
bool lockClientSocketWithin(ZvClientSocket *socket);
void unlockClientSocket(ZvClientSocket *socket);

/* Opens the socket unless this process has it open; *openedNow tells
 * whether this call did. The id is this process's own (client_ids.h): a
 * stale socket file under its name is removed first, a live one makes it
 * take another id. true when it is open afterwards. Logs nothing. */
bool openClientSocket(ZvClientSocket *socket, bool *openedNow);
void closeClientSocket(ZvClientSocket *socket);
/* Closes the socket when another process (a parent) opened it. */
void closeInheritedClientSocket(ZvClientSocket *socket);
/* Before an exchange: a socket inherited from a parent is replaced by one
 * of this process's own, so that two processes never share one. True when
 * the socket is this process's afterwards; false when it is not open (or
 * its replacement could not be opened: then it is closed). The storage
 * helper's socket, whose name is fixed, is kept as inherited (true). */
bool ownClientSocket(ZvClientSocket *socket);

/* Fills addr with path only when path is usable (not null, not empty, NUL
 * within the path field); otherwise addr is left as it was. */
bool prepareAddress(struct sockaddr_un *addr, const char *path);
/* Address length of a prepared address: the path's length plus 3. */
unsigned sockaddrLength(const struct sockaddr_un *addr);

/* The sender's debug line for the channel's rule. */
void logSendCall(const ZvChannel *channel, const char *caller, int line);
/* The identity rule (real uid 0 or 1000, real gid 0 or 1000); a refusal is
 * logged with the channel's names. */
bool channelCallerAllowed(const ZvChannel *channel);
/* The send step proper: drops replies left over on the socket, scrambles a
 * private copy of the bytes with the channel's key and sends them as one
 * datagram to `to` (the channel's own destination when null), repeating on
 * EINTR and EAGAIN (within the reply bound in a bounded exchange). A destination that was never
 * prepared fails with EDESTADDRREQ. 0, or -1 after the channel's
 * send-failure message. */
int channelTransmit(const ZvChannel *channel, const struct sockaddr_un *to, const void *bytes,
                    size_t length);

/* The channel's send-failure message for errno, under name; returns -1. */
int logSendFailure(const ZvChannel *channel, const char *name);

/* Drops, without waiting, every datagram queued on the channel's socket,
 * closing the descriptors that came with them, each with a warning naming
 * its sender. */
void dropStaleReplies(const ZvChannel *channel);

/* One reply from the channel's socket: the value; for SVC_FD_FOLLOWS with a
 * well-formed descriptor where one may come, the descriptor; -1 on failure.
 * Datagrams from another client's address are dropped with a warning. Waits
 * at most the reply bound when the socket's exchange is bounded; a reply
 * that does not come in time is -1 after an error naming the service and
 * the request (caller). */
int channelReceive(const ZvChannel *channel, const char *caller, int line, ZvReplyKind expect);

/* An exchange under way: the socket's lock held (within the reply bound
 * for a bounded one), on a socket of this process's own, its receives
 * bounded as asked. */
typedef struct ZvExchangeScope {
    ZvClientSocket *socket;
    bool wasBounded;
} ZvExchangeScope;
/* false (nothing held) when a bounded exchange could not have the socket's
 * lock in time, after an error under caller. */
bool beginExchange(const ZvChannel *channel, const char *caller, ZvBound bound,
                   ZvExchangeScope *scope);
/* Changes whether the waits of the exchange are bounded (a command whose
 * result comes after its shared lock is released). */
void boundWaits(ZvExchangeScope *scope, ZvBound bound);
void endExchange(ZvExchangeScope *scope);

/* A sender of one channel (the named senders have this shape). */
typedef int (*ZvSender)(const char *caller, int line, const void *request);
/* Under the socket's lock (within the reply bound for a bounded exchange),
 * on a socket of this process's own: sends, and when sent reads one reply.
 * Returns the sender's result (-1 also when the socket's lock could not be
 * had in time) and stores the reply (-1 when nothing was sent). */
int channelExchange(const ZvChannel *channel, ZvSender send, const char *caller, int line,
                    const void *request, ZvReplyKind expect, ZvBound bound, int *reply);

/* ---- datagram primitives ---- */
/* One sendmsg of len bytes to the address, repeated on EINTR, and on EAGAIN
 * after waiting for the socket with poll, until the deadline. 0, or -1 with
 * errno set (ETIMEDOUT once the deadline passed). */
int sendDatagram(int sock, const struct sockaddr_un *to, const void *bytes, size_t len,
                 const ZvDeadline *deadline);
/* Waits with poll until sock is ready for events, poll fails or the
 * deadline passes (false then); after a readiness that did not help, backs
 * off briefly so that nothing spins. */
bool waitForSocket(int sock, short events, unsigned *rounds, const ZvDeadline *deadline);
