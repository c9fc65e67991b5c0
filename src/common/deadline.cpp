#include "common/deadline.h"

#include <settings.h>

#include <errno.h>

int zvReplyBoundMs = ZV_REPLY_BOUND_MS;
int zvLockWaitBoundMs = ZV_LOCK_WAIT_BOUND_MS;

const ZvDeadline kNoDeadline = {{0, 0}};

namespace {

constexpr long kNsPerMs = 1000000L;
constexpr long kNsPerSecond = 1000000000L;
constexpr long kFirstPauseNs = 20000L;   /* 20 us */
constexpr long kLongestPauseNs = kNsPerMs; /* 1 ms */

struct timespec monotonicNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

/* a - b in nanoseconds (may be negative). */
int64_t differenceNs(const struct timespec &a, const struct timespec &b)
{
    return static_cast<int64_t>(a.tv_sec - b.tv_sec) * kNsPerSecond + (a.tv_nsec - b.tv_nsec);
}

} // namespace

ZvDeadline deadlineAfterMs(int ms)
{
    struct timespec at = monotonicNow();
    int64_t ns = static_cast<int64_t>(at.tv_nsec) + static_cast<int64_t>(ms) * kNsPerMs;
    at.tv_sec += static_cast<time_t>(ns / kNsPerSecond);
    at.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    /* Never the "no bound" value itself. */
    if (at.tv_sec == 0 && at.tv_nsec == 0)
        at.tv_nsec = 1;
    return ZvDeadline{at};
}

bool deadlineIsBounded(const ZvDeadline *deadline)
{
    return deadline->at.tv_sec != 0 || deadline->at.tv_nsec != 0;
}

int deadlineRemainingMs(const ZvDeadline *deadline)
{
    if (!deadlineIsBounded(deadline))
        return -1;
    int64_t left = differenceNs(deadline->at, monotonicNow());
    if (left <= 0)
        return 0;
    /* Rounded up: a poll of 0 ms for a wait that still has time would spin. */
    return static_cast<int>((left + kNsPerMs - 1) / kNsPerMs);
}

bool deadlinePassed(const ZvDeadline *deadline)
{
    return deadlineIsBounded(deadline) && differenceNs(deadline->at, monotonicNow()) <= 0;
}

void backoffInit(ZvBackoff *backoff)
{
    backoff->pauseNs = kFirstPauseNs;
}

void backoffPause(ZvBackoff *backoff, const ZvDeadline *deadline)
{
    int64_t pause = backoff->pauseNs;
    if (deadlineIsBounded(deadline)) {
        int64_t left = differenceNs(deadline->at, monotonicNow());
        if (left <= 0)
            return;
        if (left < pause)
            pause = left;
    }
    struct timespec rest = {static_cast<time_t>(pause / kNsPerSecond),
                            static_cast<long>(pause % kNsPerSecond)};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
    if (backoff->pauseNs < kLongestPauseNs)
        backoff->pauseNs = backoff->pauseNs * 2 < kLongestPauseNs ? backoff->pauseNs * 2
                                                                  : kLongestPauseNs;
}
