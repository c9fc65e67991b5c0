/*
 * Commands to a space's init service in InitCmd form: the single-record
 * exchange and the locked multi-record exchange with one acknowledgement per
 * record and the command's result read after the lock is released.
 */
#pragma once

#include <libnamespaces.h>

#include <stdint.h>

/* Sends one 24-byte record to the init service of namespace user number
 * `user` and reads its one reply under the reporting name `operation`; -1
 * when the record could not be sent. */
int exchangeSingleInitRecord(const char *operation, int user, const InitCmd *record);

/*
 * The multi-record exchange of command `code` for the space of the Android
 * user id `userId`, with textCount texts (null counts as empty) sent as parts
 * 2, 3, ... Holds initSvcMsgMutex from before the preamble until the last
 * acknowledgement; returns the result read afterwards, or -1 when the
 * command could not be carried through.
 */
int exchangeInitCommand(const char *operation, int userId, int32_t code, const char *const *texts,
                        int textCount);
