/*
 * Whole exchanges with the namespace and create services, each under the
 * exchange lock.
 */
#pragma once

#include <libnamespaces.h>

/* Sends the 16-byte request for a shared region's descriptor (code -2:
 * NamespaceData, -1: pid table) through sendZVSvcMsg: 0 sent, -1 not. The
 * caller holds the exchange lock and reads the reply. */
int send_fd_request(int code);

/* send_fd_request and its reply, read under the caller's name: the
 * descriptor, or a negative value. */
int requestServiceDescriptor(const char *caller, int line, int code);

/* Sends the request and, when it was sent, reads its one reply on the
 * service's client socket. Returns the sender's result (0 or -1) and stores
 * the reply (-1 when nothing was sent) in *reply. */
int namespaceServiceExchange(const char *caller, int line, const ServiceMsg *request, int *reply);
int createServiceExchange(const char *caller, int line, const ServiceMsg *request, int *reply);
