/*
 * The one bounded wait of the launcher library: a daemon's ready byte and
 * zv-app-start's lines are both read only once their pipe has something,
 * and never past the caller's deadline.
 */
#pragma once

/* Waits until fd is readable (data, or its writers gone) or deadlineMs on
 * zv_monotonic_ms has passed; true when readable. An interrupted poll is
 * resumed with what is left. */
bool zv_wait_readable(int fd, long long deadlineMs);
