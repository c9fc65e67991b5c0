/* The exchange of placement and teardown with a space's init service. */
#pragma once

#include <libnamespaces.h>

/* kill_init_process to the init service of space user, and its reply:
 * sendInitSvcMsg's result, the reply in *reply (-1 when not sent). */
int killInitExchange(int user, int *reply);
