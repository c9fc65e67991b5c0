/*
 * What the stand-in daemons (namespace, create and init services) share: the
 * bound datagram socket with per-datagram credentials, one received
 * datagram, the admission of its sender, the record file, the stop signals
 * and the ready byte of the launcher.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace zvsvc {

/* The log tag of the running daemon; each program defines it. */
extern const char kLogTag[];

/* Identity of the sender of one datagram, from SCM_CREDENTIALS. */
struct Sender {
    bool known;
    pid_t pid;
    uid_t uid;
    gid_t gid;
};

/* One received datagram with its return address. */
struct Datagram {
    uint8_t *data;
    size_t length;
    bool truncated;
    Sender sender;
    struct sockaddr_un from;
    socklen_t fromLength;
};

/* socket.cpp: the bound service socket with SO_PASSCRED, or -1. */
int openServiceSocket(const char *path);

/* record.cpp: the record file (may be absent: then nothing is written). */
int openRecord(const char *path);
void recordLine(int recordFd, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* receive.cpp: one datagram into buffer; 1 received, 0 interrupted, -1. */
int receiveDatagram(int socketFd, uint8_t *buffer, size_t size, Datagram *datagram);

/* admission.cpp: true when the sender is root or the system user (user and
 * group); a refusal is logged and recorded. */
bool admitSender(int recordFd, const Sender &who);
/* The 32-bit word at index (0 when the datagram is shorter). */
int32_t wordAt(const Datagram &datagram, size_t index);
/* Sends one 32-bit value back to the datagram's sender, never blocking. */
void replyValue(int socketFd, const Datagram &request, int32_t value);

/* lifecycle.cpp: SIGTERM and SIGINT, and the extra signals, blocked and
 * readable from the returned signalfd, or -1. */
int openStopSignals(std::initializer_list<int> extra = {});
/* serve.cpp: hands each datagram that arrives on socketFd to handle, which
 * returns false to end the service; 0 on a stop signal (signalFd readable)
 * or an end, -1 on a socket failure. When idle is given, it runs before
 * every wait and returns how long that wait may last (ms; -1: no limit), so
 * that a service can watch something besides its socket. */
using DatagramHandler = bool (*)(void *context, Datagram &datagram);
using IdleHandler = int (*)(void *context);
int serveDatagrams(int socketFd, int signalFd, uint8_t *buffer, size_t size,
                   DatagramHandler handle, void *context, IdleHandler idle = nullptr);
/* Writes the launcher's ready byte and closes the descriptor (if any). */
void announceReady(int readyFd);

/* zv-namespace-init's option to mount the space's own /proc, given by the
 * create service. */
constexpr const char kOwnProcOption[] = "--own-proc";

/* options.cpp: what every stand-in takes on its command line. */
struct DaemonOptions {
    const char *socketPath;
    const char *recordPath = nullptr; /* one line per request */
    int readyFd = -1;                 /* the launcher's ready byte */
};
/* A program's own options: 1 when option (with its value; nullptr for one
 * of the program's flags) was one of them, 0 when it is not, -1 when its
 * value is bad (complaint says why). */
using OptionHandler = int (*)(void *context, const char *option, const char *value,
                              const char **complaint);
/* What a program's command line is read with: its name and usage text for
 * complaints, its handler, and the options of its own that take no value
 * (a list ended by nullptr, or none). */
struct CommandLine {
    const char *program;
    const char *usage;
    OptionHandler handle;
    void *context;
    const char *const *flags = nullptr;
};
/* Reads every option: the common ones into daemon, the rest through the
 * program's handler. 0, or -1 after a complaint and the usage on stderr. */
int parseCommandLine(int argc, char **argv, const CommandLine &line, DaemonOptions *daemon);
/* For handlers: sets the complaint and returns -1. */
int badValue(const char **complaint, const char *why);
/* For handlers: the value of "--reply", which every stand-in takes, read by
 * the program's parse and added to its replies; 1, or -1 when it is bad. */
constexpr const char kReplyOption[] = "--reply";
template <typename Reply>
int takeReply(const char *value, bool (*parse)(const char *, Reply *), std::vector<Reply> *replies,
              const char **complaint)
{
    Reply reply{};
    if (!parse(value, &reply))
        return badValue(complaint, "bad reply");
    replies->push_back(reply);
    return 1;
}
/* Prints "program: complaint[: argument]" and the usage text; returns -1. */
int usageError(const char *program, const char *usage, const char *complaint,
               const char *argument);

/* daemon_files.cpp: the descriptors a daemon holds from start to end. */
struct DaemonFiles {
    int signalFd = -1;
    int recordFd = -1; /* -1 when there is no record */
};
/* The stop signals with the extra ones, and the record of daemon when it
 * names one; 0, or -1 after a message with nothing left open. */
int openDaemonFiles(const DaemonOptions &daemon, std::initializer_list<int> extra,
                    DaemonFiles *files);
void closeDaemonFiles(DaemonFiles *files);

/* record_text.cpp: bytes as one word of a record line. */
std::string escapedBytes(const uint8_t *bytes, size_t length);
std::string hexBytes(const uint8_t *bytes, size_t length);

/* numbers.cpp: decimal integers within [min, max]. */
bool parseInt(const char *text, long min, long max, long *out);
bool parseInt32(const char *text, int32_t *out);
/* "CODE=CHOICE" of a --reply option: the code, and where the choice starts. */
bool parseCodeAssignment(const char *text, int32_t *code, const char **choice);
/* Reply choices every stand-in knows: "silent" (the request is taken and
 * recorded, nothing is done for it and no answer ever comes) and, where a
 * program offers it, "twice:N" (the answer N, sent two times). */
constexpr const char kSilentChoice[] = "silent";
bool isSilentChoice(const char *choice);
/* true and *value set when choice is "twice:N". */
bool parseTwiceChoice(const char *choice, int32_t *value);

} // namespace zvsvc
