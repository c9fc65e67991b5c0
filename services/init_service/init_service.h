/*
 * The stand-in init service of one space: internal interfaces between its
 * files. The socket, datagram, admission, record-file and option plumbing
 * is the stand-ins' shared code (stand_in.h); what is its own is the command
 * sequence check and the ending of the space's init process.
 */
#pragma once

#include "stand_in.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zvinit {

/* How often an answer is sent: never (the record is taken as answered, the
 * sender waits in vain), once, or two times. */
enum class Copies { Silent = 0, Once = 1, Twice = 2 };

/* An answer: its value and how often it goes out. */
struct Answer {
    int32_t value;
    Copies copies;
};

/* A reply a test chose: the acknowledgement of record `part` of command
 * `code`, or with part 0 the command's result. */
struct ChosenReply {
    int32_t code;
    int32_t part;
    Answer answer;
};

struct Options {
    zvsvc::DaemonOptions daemon{nullptr}; /* --socket is required */
    int32_t user = -1;
    pid_t initPid = -1;
    std::vector<ChosenReply> replies; /* last one wins */
    /* --hold-partials: a device's service toward a sender that died
     * mid-command (commands.cpp) */
    bool holdPartials = false;
};

/* options.cpp: 0, or -1 after a message on stderr. */
int parseOptions(int argc, char **argv, Options *options);
/* The answer chosen for (code, part): true and *answer set when there is one. */
bool findChosenReply(const Options &options, int32_t code, int32_t part, Answer *answer);
/* The chosen answer, or the fallback value sent once. */
Answer chosenReply(const Options &options, int32_t code, int32_t part, int32_t fallback);

/* A command whose preamble came and whose last record has not. */
struct PartialCommand {
    std::string sender; /* the sender's address bytes */
    pid_t senderPid;
    int32_t code;
    int32_t arg;
    int32_t arg2;
    int32_t nextPart;
    int32_t expectedLength;
    bool senderGoneNoted = false; /* --hold-partials: "kept" recorded */
};

struct CommandState {
    std::vector<PartialCommand> partials;
};

/* One reply, what it is ("acknowledgement", "result", "refusal"), and how
 * often it goes out. */
struct Reply {
    int32_t value;
    const char *kind;
    Copies copies = Copies::Once;
};

/* What the service does with one record. */
struct Decision {
    std::vector<Reply> replies;   /* sent in order; empty: no reply */
    bool endInitProcess = false;  /* kill_init_process: reply once it is gone */
    int32_t completedRecords = 0; /* the records of a command this one completed */
};

/* commands.cpp: checks one unscrambled record against the sender's partial
 * command and decides the replies; writes the record's and every event's
 * line to the record file. */
Decision handleRecord(CommandState *state, const Options &options, int recordFd,
                      const zvsvc::Datagram &datagram);

/* The first word of a record (0 for a shorter datagram). */
int32_t recordCode(const zvsvc::Datagram &datagram);

/* init_process.cpp: SIGKILL the init process and wait (bounded) until it is
 * gone; true when it is. */
bool endInitProcess(pid_t pid, int recordFd);

} // namespace zvinit
