/* The init-service sender (over the channel's initServiceChannel), and a
 * single-record exchange with a space's init service. */
#pragma once

#include "service/channel.h"

#include <libnamespaces.h>

/* Sends `length` bytes (an InitCmd) to the init service of the space whose
 * namespace user number is `user`, at the address its NamespaceTable holds;
 * the replies arrive on namespaceServiceFd. 0 when sent, -1 when refused or
 * failed. */
int sendInitSvcMsg(const char *caller, int line, const void *request, int length, int user);

/* One 24-byte record to the init service of space `user` (sent under
 * sendCaller) and, when it was sent, its one reply (read under
 * receiveCaller), as one exchange on the namespace-service socket. Returns
 * the sender's result and stores the reply (-1 when nothing was sent). */
int initServiceExchange(const char *sendCaller, const char *receiveCaller, int user,
                        const InitCmd *record, ZvBound bound, int *reply);
