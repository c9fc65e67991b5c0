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
 */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>
#include <sys/un.h>

/* A client socket and what belongs to it. */
typedef struct ZvClientSocket {
    int *fd;                      /* the variable callers see; -1: not open */
    pid_t owner;                  /* process that opened it; -1: none */
    const char *basePath;         /* handed to open_zv_svc */
    bool useSpaceId;              /* id spaceId, or -1 */
    struct sockaddr_un clientAddr; /* storage for open_zv_svc; never read */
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
void unlockClientSocket(ZvClientSocket *socket);

/* Opens the socket unless it is open; *openedNow tells whether this call
 * did. true when it is open afterwards. Logs nothing. */
bool openClientSocket(ZvClientSocket *socket, bool *openedNow);
void closeClientSocket(ZvClientSocket *socket);
/* Closes the socket when another process (a parent) opened it. */
void closeInheritedClientSocket(ZvClientSocket *socket);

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
/* The send step proper: scrambles a private copy of the bytes with the
 * channel's key and sends them as one datagram to `to` (the channel's own
 * destination when null), repeating on EINTR and EAGAIN. A destination that
 * was never prepared fails with EDESTADDRREQ. 0, or -1 after the channel's
 * send-failure message. */
int channelTransmit(const ZvChannel *channel, const struct sockaddr_un *to, const void *bytes,
                    size_t length);

/* The channel's send-failure message for errno, under name; returns -1. */
int logSendFailure(const ZvChannel *channel, const char *name);

/* One reply from the channel's socket: the value; for SVC_FD_FOLLOWS with a
 * well-formed descriptor, the descriptor; -1 on failure. With
 * descriptorRequest, any reply that does not carry exactly one descriptor is
 * -1. Descriptors that come with any other reply are closed. */
int channelReceive(const ZvChannel *channel, const char *caller, int line, bool descriptorRequest);

/* A sender of one channel (the named senders have this shape). */
typedef int (*ZvSender)(const char *caller, int line, const void *request);
/* Under the socket's lock: sends, and when sent reads one reply. Returns the
 * sender's result and stores the reply (-1 when nothing was sent). */
int channelExchange(const ZvChannel *channel, ZvSender send, const char *caller, int line,
                    const void *request, bool descriptorRequest, int *reply);

/* ---- datagram primitives ---- */
/* One sendmsg of len bytes to the address, repeated on EINTR, and on EAGAIN
 * after waiting for the socket with poll. 0, or -1 with errno set. */
int sendDatagram(int sock, const struct sockaddr_un *to, const void *bytes, size_t len);
/* Waits with poll until sock is ready for events (or poll fails); after a
 * readiness that did not help, backs off briefly so that nothing spins. */
void waitForSocket(int sock, short events, unsigned *rounds);
