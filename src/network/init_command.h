/*
 * Commands to a space's init service in InitCmd form: the single-record
 * exchange and the locked multi-record exchange with one acknowledgement per
 * record and the command's result read after the lock is released.
 */
#pragma once

#include "service/service_messages.h"

#include <libnamespaces.h>

/* Sends one 24-byte record to the init service of namespace user number
 * `user` and reads its one reply under the reporting name `operation`; -1
 * when the record could not be sent. */
int exchangeSingleInitRecord(const char *operation, int user, const InitCmd *record);

/*
 * The multi-record exchange of a planned command (service_messages.h) with
 * the init service of the space whose namespace user number is the plan's
 * arg. Holds initSvcMsgMutex from before the preamble until the last
 * acknowledgement; returns the result read afterwards, or -1 when the
 * command could not be carried through. A null plan is one that could not
 * be made (a text too long for the records): nothing is sent, and the
 * failure is logged as running out of memory.
 */
int exchangeInitCommand(const char *operation, const InitCmdSequence *seq);
