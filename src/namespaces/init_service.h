/* The init-service sender (over the channel's initServiceChannel). */
#pragma once

/* Sends `length` bytes (an InitCmd) to the init service of the space whose
 * namespace user number is `user`, at the address its NamespaceTable holds;
 * the replies arrive on namespaceServiceFd. 0 when sent, -1 when refused or
 * failed. */
int sendInitSvcMsg(const char *caller, int line, const void *request, int length, int user);
