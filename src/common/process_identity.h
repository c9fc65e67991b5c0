/*
 * Who holds a lock shared by every process, and when that holder counts as
 * gone.
 *
 * An identity is the holder's pid in its low 32 bits and the low 32 bits of
 * its start time (clock ticks since boot) in the high ones, so that a pid
 * used again by a later process is not mistaken for the holder. The pid is
 * the one this process's /proc shows: for a child started into a space's
 * pid namespace that still sees the parent's /proc, that is its pid in the
 * parent's namespace, which the other lockers (the process that starts
 * every app, the system services) can judge. A process whose /proc is a
 * space's own marks its identity foreign: nobody outside judges it.
 *
 * A holder counts as gone only when that is certain: no such process
 * (kill answers ESRCH), a process that has ended (a zombie), or another
 * process under the same pid (the start time differs). A refused signal
 * (EPERM), a hidden /proc entry (hidepid) or anything unreadable counts as
 * alive.
 */
#pragma once

#include <stdint.h>
#include <sys/types.h>

/* This process's identity, computed once per process (again after fork);
 * never 0. */
uint64_t processLockIdentity(void);

/* What a holder of a robust mutex writes beside it, only to be named after
 * a takeover: its pid in its own pid namespace, in an identity's form.
 * Kept per process (again after fork), so that taking a lock makes no
 * system call. */
uint64_t processHolderRecord(void);

/* The pid an identity names. */
pid_t identityPid(uint64_t identity);

/* True only when the holder named by identity is certainly gone. */
bool lockHolderGone(uint64_t identity);

/* True only when pid certainly names no live process (pid 0 or less, no
 * such process, or a zombie), as this process's /proc shows pids. */
bool processCertainlyGone(pid_t pid);
