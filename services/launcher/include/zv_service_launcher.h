/*
 * Starting a stand-in daemon and waiting until it serves, and a stand-in
 * init process: what the tests, the demo and the benchmarks share. The
 * daemon signals readiness by writing one byte to the descriptor named by
 * "--ready-fd".
 */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

/*
 * Runs arguments[0] with the arguments that follow and "--ready-fd N"
 * appended, and waits up to timeoutMs for its ready byte. The ready pipe is
 * the one descriptor the daemon inherits from this call. Returns the pid;
 * -1 with errno when it could not be started (ETIMEDOUT: it did not become
 * ready in time or ended first; the child is then killed and reaped).
 */
pid_t zv_launch_service(const std::vector<std::string> &arguments, int timeoutMs);

/* Milliseconds on the monotonic clock: the clock of the deadlines here. */
long long zv_monotonic_ms();

/*
 * A child that only waits to be killed: a space's init process, for an init
 * service to end. Its pid (the caller kills and reaps it), or -1.
 */
pid_t zv_start_stand_in_init();
