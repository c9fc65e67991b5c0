/*
 * What zv-spaces says about a slot's init process, and how it writes text:
 * separate from the program so that the tests can try every case, old
 * kernels included.
 */
#pragma once

#include <sys/types.h>

#include <string>

namespace zvspaces {

/* Live: the slot's initPid is a space's init. Dead: no such process, or
 * only its zombie. NotInit: a process that is no space's init. Unknown: its
 * /proc entry cannot be read (hidden or refused), so nothing is claimed. */
enum class InitState { Live, Dead, NotInit, Unknown };
const char *stateName(InitState state);

/* What /proc tells about the process. */
struct InitFacts {
    bool exists = false;      /* kill(pid, 0) did not answer ESRCH */
    bool readable = false;    /* its status and command line were read */
    bool zombie = false;      /* State Z or X */
    bool nameMatches = false; /* the command line begins with the init's name */
    bool hasNsPid = false;    /* the kernel has NSpid (4.1 and later) */
    long innermostPid = 0;    /* the last NSpid field */
    bool pidNamespaceKnown = false; /* its ns/pid could be examined */
    bool otherPidNamespace = false; /* its pid namespace is not the tool's */
};

/* A space's init: "/system/bin/namespaceInit" and pid 1 of its own pid
 * namespace; without NSpid, in another pid namespace than the tool. */
InitState classifyInit(const InitFacts &facts);

/* Reads the facts of pid through procFd (the /proc the tool sees), each
 * file through one descriptor of the process's directory so that all of
 * them are about the same process; toolPidNamespace is the inode of the
 * tool's own pid namespace. */
InitFacts readInitFacts(int procFd, pid_t pid, unsigned long toolPidNamespace);

/* Text as a JSON string: valid UTF-8 passes unchanged, control characters
 * and the quote and backslash are escaped, and each byte outside a valid
 * sequence becomes \udcNN (NN its value), which no valid text can give. */
std::string jsonString(const std::string &text);
/* Text as one word of the table: printable ASCII and valid UTF-8 beyond
 * the C1 controls as they are; spaces, backslashes, controls and bytes
 * outside a valid sequence as \xNN; "-" for an empty text. */
std::string tableWord(const std::string &text);

} // namespace zvspaces
