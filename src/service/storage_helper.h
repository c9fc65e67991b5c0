/* The storage helper client (init_zv_service, send_zvService and
 * recv_zvService are in libnamespaces.h). */
#pragma once

/* send_zvService and its one reply under the helper socket's lock, so that
 * two threads never read each other's reply: the reply, or -1 when nothing
 * was sent. */
int storageHelperExchange(int code, const char *text);
