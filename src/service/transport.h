/*
 * The named service operations over the channels of channel.h: the
 * connection step, the senders, the receiver and the whole exchanges.
 */
#pragma once

#include "service/channel.h"

#include <libnamespaces.h>

#define ZV_NS_SVC_CLIENT_BASE "/dev/socket/zv/nsSvcClient"
#define ZV_NS_CREATE_SVC_CLIENT_BASE "/dev/socket/zv/nsCreateSvcClient"
#define ZV_HELPER_CLIENT_BASE "/dev/socket/zv/nsSvcEcryptfs"
#define ZV_NS_CREATE_SVC_SOCKET "/dev/socket/zv/namespaceCreate"
#define ZV_NS_SVC_DEFAULT_SOCKET "/dev/socket/zv/zvService"

/* Destinations, prepared by the connection step; zero until then. */
extern struct sockaddr_un nsSvcAddr;
extern struct sockaddr_un nsCreateSvcAddr;
extern struct sockaddr_un helperSvcAddr;

/* The connection step: opens whichever client socket is not open yet and
 * prepares the destination addresses. A refused service name changes no
 * address; a socket opened here is closed again when the step fails. 0 or
 * -1; logs nothing. */
int connectNamespaceServices(void);

/* In a process that inherited its client sockets from a parent: closes them
 * and marks them not open, so the next connection step opens sockets of its
 * own. */
void resetInheritedClientSockets(void);

/* The identity rule: real uid 0 or 1000 and real gid 0 or 1000. */
bool callerIdentityAllowed(void);

/* Senders: 0 when sent, -1 when refused or failed. They never read a reply.
 * sendInitSvcMsg lives with the namespace tables it reads. */
int sendZVSvcMsg(const char *caller, int line, const ServiceMsg *request);
int sendCreateSvcMsg(const char *caller, int line, const ServiceMsg *request);
/* sendCreateSvcMsg without its wait for the socket file, for a caller that
 * holds tableMutex: when the file is not there, nothing is sent or logged
 * and the result is ZV_CREATE_SOCKET_MISSING. */
#define ZV_CREATE_SOCKET_MISSING (-2)
int sendCreateSvcMsgIfPresent(const char *caller, int line, const ServiceMsg *request);
/* Waits, testing once a second, until the create service's socket file
 * exists. */
void waitForCreateServiceSocket(void);

/* The send step of the namespace-service channel alone, failures logged
 * under the given reporting name. For send_pid, which skips the checks. */
int sendNamespaceServiceRequest(const char *name, const ServiceMsg *request);

/* One reply from sock (namespaceServiceFd or namespaceCreateServiceFd). */
int recv_zvService_common(const char *caller, int line, int sock);

/* Sends the 16-byte request for a shared region's descriptor (code -2:
 * NamespaceData, -1: pid table) through sendZVSvcMsg: 0 sent, -1 not. The
 * caller holds the namespace-service socket lock and reads the reply. */
int send_fd_request(int code);

/* send_fd_request and its reply, read under the caller's name, under the
 * namespace-service socket lock: the descriptor, or a negative value. */
int requestServiceDescriptor(const char *caller, int line, int code);

/* Sends the request and, when it was sent, reads its one reply on the
 * service's client socket, under that socket's lock (ZV_BOUNDED: the waits
 * of a caller that holds a shared lock). Returns the sender's result (0 or
 * -1) and stores the reply (-1 when nothing was sent). */
int namespaceServiceExchange(const char *caller, int line, const ServiceMsg *request,
                             ZvBound bound, int *reply);
int createServiceExchange(const char *caller, int line, const ServiceMsg *request, ZvBound bound,
                          int *reply);
/* The same without the wait for the create service's socket file, for a
 * caller that holds tableMutex: ZV_CREATE_SOCKET_MISSING when it is not
 * there (nothing sent, nothing logged). */
int createServiceExchangeIfPresent(const char *caller, int line, const ServiceMsg *request,
                                   ZvBound bound, int *reply);
