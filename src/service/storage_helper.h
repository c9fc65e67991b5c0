/* The storage helper client (init_zv_service, send_zvService and
 * recv_zvService are in libnamespaces.h). */
#pragma once

/* send_zvService and its one reply (a plain value) as one exchange under
 * the helper socket's lock, so that two threads never read each other's
 * reply, on a socket of this process's own. Returns the sender's result (0
 * or -1) and stores the reply (-1 when nothing was sent). */
int storageHelperExchange(int code, const char *text, int *reply);
