/*
 * The library's side of the service channels: client sockets, destination
 * addresses, the three senders and the receiver.
 *
 * An exchange (a request up to its last reply) on the client sockets is one
 * unit within the process: hold the exchange lock across it. Lock order:
 * tableMutex, then the exchange lock, then initSvcMsgMutex.
 */
#pragma once

#include <libnamespaces.h>

#include <stddef.h>
#include <sys/un.h>

#define ZV_NS_SVC_CLIENT_BASE "/dev/socket/zv/nsSvcClient"
#define ZV_NS_CREATE_SVC_CLIENT_BASE "/dev/socket/zv/nsCreateSvcClient"
#define ZV_NS_CREATE_SVC_SOCKET "/dev/socket/zv/namespaceCreate"
#define ZV_NS_SVC_DEFAULT_SOCKET "/dev/socket/zv/zvService"

/* Destinations, prepared by the connection step. */
extern struct sockaddr_un nsSvcAddr;
extern struct sockaddr_un nsCreateSvcAddr;

/* The connection step: opens whichever client socket is not open yet and
 * prepares both destination addresses again. A socket opened here is closed
 * again when the step fails. 0 or -1; logs nothing. */
int connectNamespaceServices(void);

/* In a process that inherited its client sockets from a parent: closes them
 * and marks them not open, so the next request opens sockets of its own. */
void resetInheritedClientSockets(void);

/* The identity rule: real uid 0 or 1000 and real gid 0 or 1000. */
bool callerIdentityAllowed(void);

/* Process-private, recursive, usable again in a child after fork. */
void lockServiceExchange(void);
void unlockServiceExchange(void);

/* Senders: 0 when sent, -1 when refused or failed. They never read a reply. */
int sendZVSvcMsg(const char *caller, int line, const ServiceMsg *request);
int sendCreateSvcMsg(const char *caller, int line, const ServiceMsg *request);
int sendInitSvcMsg(const char *caller, int line, const void *request, int length, int user);

/* The send step proper (scramble with the namespace-service key, send to
 * nsSvcAddr on namespaceServiceFd, retry EINTR/EAGAIN); failures are logged
 * under the given reporting name. For send_pid, which skips the checks. */
int sendNamespaceServiceRequest(const char *name, const ServiceMsg *request);

/* One reply from sock: the value; for SVC_FD_FOLLOWS with a well-formed
 * descriptor, the descriptor; -1 on failure. Descriptors that come with any
 * other reply are closed. */
int recv_zvService_common(const char *caller, int line, int sock);
/* The same for a descriptor request: the descriptor, or -1 for any reply
 * that does not carry exactly one descriptor. */
int recvServiceDescriptor(const char *caller, int line, int sock);
