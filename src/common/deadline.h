/*
 * Bounded waits, measured on CLOCK_MONOTONIC (the wall clock jumps at boot).
 * The bounds themselves are settings (config/settings.h).
 */
#pragma once

#include <stdint.h>
#include <time.h>

/* The reply and send bound, and the lock-wait bound, in milliseconds:
 * variables so that tests of the internal copy can shorten them; nothing
 * else writes them. */
extern int zvReplyBoundMs;
extern int zvLockWaitBoundMs;

/* A point in time on CLOCK_MONOTONIC; tv_sec 0 and tv_nsec 0: no bound. */
typedef struct ZvDeadline {
    struct timespec at;
} ZvDeadline;

extern const ZvDeadline kNoDeadline;

/* Now plus ms. */
ZvDeadline deadlineAfterMs(int ms);
bool deadlineIsBounded(const ZvDeadline *deadline);
/* Milliseconds left (0 once past), or -1 for no bound: a poll timeout. */
int deadlineRemainingMs(const ZvDeadline *deadline);
bool deadlinePassed(const ZvDeadline *deadline);

/* A growing pause for try-lock loops: starts short, so an uncontended
 * hand-over is quick, and stops growing at a millisecond, so a waiter
 * notices a released or abandoned lock soon. */
typedef struct ZvBackoff {
    long pauseNs;
} ZvBackoff;
void backoffInit(ZvBackoff *backoff);
/* Sleeps for the next pause, never past the deadline. */
void backoffPause(ZvBackoff *backoff, const ZvDeadline *deadline);
