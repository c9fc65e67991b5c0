/* The exchanges of placement and teardown with the create service and a
 * space's init service, shaped so that nobody waits while holding
 * tableMutex. */
#pragma once

#include <libnamespaces.h>

/* createServiceExchange's result when the create service's socket file is
 * not there: nothing was sent and nothing logged. */
#define ZV_CREATE_SOCKET_MISSING (-2)

/* The create-service exchange without the sender's wait for the socket
 * file: 0 sent (reply in *reply), -1 refused or failed (logged), or
 * ZV_CREATE_SOCKET_MISSING. */
int createExchangeNoWait(const char *caller, int line, const ServiceMsg *request, int *reply);

/* Waits, testing once a second, until the create service's socket file
 * exists. Called with no lock held. */
void waitForCreateServiceSocket(void);

/* kill_init_process to the init service of space user, and its reply:
 * sendInitSvcMsg's result, the reply in *reply (-1 when not sent). */
int killInitExchange(int user, int *reply);
