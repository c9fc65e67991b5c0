/*
 * A fault layer over the system calls the library makes: each interposed
 * entry point (interpose.cpp) asks it, before the real call, whether this
 * call is the one to fail. Only calls made from the library's own code
 * count (the test program links the library's static copy, so that is the
 * program's own code); the platform libraries' calls (the log's writes, the
 * crypto library's reads of random bytes) pass untouched.
 *
 * The layer also keeps an ordered trace of the calls, for tests that check
 * the order of the steps of an atomic write.
 *
 * The calls of the service exchanges (sendmsg to mmap below) are
 * interposed by the service sweep (tests/faults/socket_interpose.cpp).
 * socket and bind also count when the utility library makes them: its
 * open_zv_svc opens the library's client sockets, and its failure is the
 * library's to handle.
 *
 * A new kind of call takes three steps: a value in FaultCall, its name in
 * fault_layer.cpp, and an interposed entry point that asks faultFor.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ecrtest {

enum class FaultCall {
    Write,
    Writev,
    Fsync,
    Open,
    Openat,
    Mkdirat,
    Fchmod,
    Fchown,
    Renameat,   /* the replacing rename */
    Renameat2,  /* the no-replace rename, a raw system call */
    Linkat,
    AddKey,
    RequestKey,
    Keyctl,
    Sendmsg,
    Recvmsg,
    Poll,
    Socket,
    Bind,
    Connect,
    Mmap,
    Count,
};

/* Not an errno: a recvmsg armed with it receives the datagram, closes the
 * descriptors that came with it and reports the control data cut
 * (MSG_CTRUNC), as the kernel does when the receiver has no room for them. */
constexpr int kFaultCutRights = 0x10001;
/* strerror, or a name for kFaultCutRights. */
std::string faultErrorName(int error);

const char *faultCallName(FaultCall call);

/* The n-th (1-based) library call of this kind from now on fails with
 * error; n = 0 disarms. The call counts start again. With a non-empty
 * suffix, only calls whose detail ends in it count. A sticky fault fails
 * every later call of the kind too, as a condition that lasts (a process
 * out of descriptors) does, until disarmed. */
void armFault(FaultCall call, int n, int error, const std::string &suffix = "",
              bool sticky = false);
void disarmFault();

/* What the armed fault hit, once it fired (a sticky one: its first call). */
struct FiredFault {
    bool fired = false;
    FaultCall call = FaultCall::Count;
    int error = 0;
    std::string detail; /* the path, names or key operation of the call */
};
const FiredFault &firedFault();
/* Whether a fault is armed (a one-shot one until it fires). */
bool faultArmed();
/* Library calls of this kind since the layer was last armed. */
int faultCallCount(FaultCall call);

/* One library call as the trace keeps it. */
struct TracedCall {
    FaultCall call;
    std::string detail;
};
/* Starts (clears) and stops the trace; the trace itself. */
void startTrace();
void stopTrace();
const std::vector<TracedCall> &trace();

/* The steps of the atomic writes in the traced calls that touch dir (a
 * directory path without its final "/"), in order, names relative to dir:
 * "write D" (a run of write and writev calls on one file), "fsync D",
 * "rename D N", "rename-noreplace D N", "link D N", and "fsync ." for dir
 * itself. */
std::vector<std::string> atomicWriteSteps(const std::string &dir);

/* For the interposed entry points: whether caller (the return address of
 * the entry point) lies in the library's code; and the errno to fail this
 * call with, or 0 to make the real call. detail is asked only when the call
 * is traced or fails. */
bool calledFromLibrary(const void *caller);
/* Whether caller lies in the platform's utility library. */
bool calledFromUtilityLibrary(const void *caller);
int faultFor(FaultCall call, const void *caller, const std::function<std::string()> &detail);

/* The path an open descriptor names, with a "/" appended for a directory
 * ("/proc/self/fd/N" read back). */
std::string descriptorPath(int fd);
/* The path of name below dirFd (AT_FDCWD: the name itself). */
std::string pathAt(int dirFd, const char *name);

} // namespace ecrtest
