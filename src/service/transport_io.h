/* Datagram primitives shared by the senders and the receiver. */
#pragma once

#include <stddef.h>
#include <sys/un.h>

/* Address length of a prepared address: the path's length plus 3. */
unsigned sockaddrLength(const struct sockaddr_un *addr);

/* One sendmsg of len bytes to the address, repeated on EINTR, and on EAGAIN
 * after waiting for the socket with poll. 0, or -1 with errno set. */
int sendDatagram(int sock, const struct sockaddr_un *to, const void *bytes, size_t len);

/* Waits with poll until sock is ready for events (or poll fails); after a
 * readiness that did not help, backs off briefly so that nothing spins. */
void waitForSocket(int sock, short events, unsigned *rounds);
