/*
 * The sequence check of the commands in InitCmd form. A command is a
 * preamble (part 1, empty text) and text records with parts 2, 3, ... in
 * order; each record announces the length of the next one; code and
 * arguments are the same in all of them. A partial command belongs to the
 * address that sent its preamble, so a single-record command from anyone
 * else is answered without touching it. Multi-record commands of one space
 * come one at a time (their senders hold initSvcMsgMutex): a second one that
 * starts while another sender's is partial is a violation, which is what
 * proves that the senders' records never interleave.
 *
 * With --hold-partials the service behaves as a device's does toward a
 * sender that died mid-command: the one partial command of the space stays
 * when its sender goes ("kept"), every new multi-record command is refused
 * with SVC_ABORT while it stays ("busy"), and an abort record from any
 * sender drops it ("dropped ... reason=abort"), after which commands are
 * accepted again. The abort gets no reply.
 */
#include "init_service.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <android/log.h>
#include <libnamespaces.h>

namespace zvinit {
namespace {

constexpr int32_t kPreamblePart = 1;
constexpr int32_t kLastPossiblePart = 4;
constexpr int32_t kRecordHeader = sizeof(InitCmd);
constexpr int32_t kDefaultAcknowledgement = 0;
constexpr int32_t kDefaultResult = 0;
constexpr const char kAcknowledgement[] = "acknowledgement";
constexpr const char kResult[] = "result";
constexpr const char kRefusal[] = "refusal";
/* Bytes shown in full on a record line (longer records are cut). */
constexpr size_t kRecordBytesShown = 256;

/* The records of each known command, preamble included. */
struct CommandShape {
    int32_t code;
    int32_t records;
};
constexpr CommandShape kShapes[] = {
    {ZV_CMD_KILL_INIT_PROCESS, 1},       {ZV_CMD_TUN_CREATE, 1},
    {ZV_CMD_SET_SPACE_NETWORK_MODE, 1},  {ZV_CMD_TUN_SET_ADDRESSES, 3},
    {ZV_CMD_TUN_RESET, 2},               {ZV_CMD_TUN_CHECK, 2},
    {ZV_CMD_TUN_SET_DNS_SERVERS, 4},     {ZV_CMD_SET_DEFAULT_INTERFACE_FOR_DNS, 2},
};

/* 0: any number up to the last possible part. */
int32_t recordsOf(int32_t code)
{
    for (const CommandShape &shape : kShapes) {
        if (shape.code == code)
            return shape.records;
    }
    return 0;
}

struct Record {
    int32_t code;
    int32_t arg;
    int32_t arg2;
    int32_t part;
    int32_t nextLength;
    const uint8_t *text;
    size_t textLength;
};

/* The 32-bit field at offset of an InitCmd (0 when the datagram is shorter). */
int32_t fieldAt(const zvsvc::Datagram &datagram, size_t offset)
{
    return zvsvc::wordAt(datagram, offset / sizeof(int32_t));
}

/* The text with its NUL at offset 20 and three zero bytes after it, no NUL
 * inside: null when the datagram is no such record. */
const char *malformation(const zvsvc::Datagram &datagram)
{
    if (datagram.truncated)
        return "truncated";
    if (datagram.length < sizeof(InitCmd))
        return "short";
    size_t textEnd = datagram.length - (sizeof(InitCmd) - offsetof(InitCmd, text));
    const uint8_t *bytes = datagram.data;
    if (memchr(bytes + offsetof(InitCmd, text), '\0', textEnd - offsetof(InitCmd, text)) != nullptr)
        return "nul-in-text";
    for (size_t i = textEnd; i < datagram.length; ++i) {
        if (bytes[i] != 0)
            return "unterminated-text";
    }
    return nullptr;
}

Record recordOf(const zvsvc::Datagram &datagram)
{
    Record record;
    record.code = fieldAt(datagram, offsetof(InitCmd, code));
    record.arg = fieldAt(datagram, offsetof(InitCmd, arg));
    record.arg2 = fieldAt(datagram, offsetof(InitCmd, arg2));
    record.part = fieldAt(datagram, offsetof(InitCmd, part));
    record.nextLength = fieldAt(datagram, offsetof(InitCmd, nextLength));
    record.text = datagram.data + offsetof(InitCmd, text);
    record.textLength = datagram.length - sizeof(InitCmd);
    return record;
}

std::string senderKey(const zvsvc::Datagram &datagram)
{
    return std::string(reinterpret_cast<const char *>(&datagram.from), datagram.fromLength);
}

/* The sender's path, "@name" for an abstract address. */
std::string senderName(const zvsvc::Datagram &datagram)
{
    size_t pathOffset = offsetof(sockaddr_un, sun_path);
    if (datagram.fromLength <= pathOffset)
        return "-";
    const uint8_t *path = reinterpret_cast<const uint8_t *>(datagram.from.sun_path);
    size_t length = datagram.fromLength - pathOffset;
    if (path[0] == '\0')
        return "@" + zvsvc::escapedBytes(path + 1, length - 1);
    return zvsvc::escapedBytes(path, strnlen(datagram.from.sun_path, length));
}

void recordReceived(int recordFd, const zvsvc::Datagram &datagram, const Record &record)
{
    size_t shown = datagram.length < kRecordBytesShown ? datagram.length : kRecordBytesShown;
    size_t textLength = strnlen(reinterpret_cast<const char *>(record.text), record.textLength);
    size_t textShown = textLength < kRecordBytesShown ? textLength : kRecordBytesShown;
    std::string text = zvsvc::escapedBytes(record.text, textShown) + (textShown < textLength ? "..." : "");
    std::string bytes = zvsvc::hexBytes(datagram.data, shown) + (shown < datagram.length ? "..." : "");
    const zvsvc::Sender &who = datagram.sender;
    zvsvc::recordLine(recordFd,
                      "code=%d arg=%d arg2=%d part=%d nextLength=%d text=%s sender=%s uid=%u "
                      "gid=%u pid=%d len=%zu bytes=%s",
                      record.code, record.arg, record.arg2, record.part, record.nextLength,
                      text.c_str(), senderName(datagram).c_str(), who.uid, who.gid, who.pid,
                      datagram.length, bytes.c_str());
}

PartialCommand *partialOf(CommandState *state, const std::string &sender)
{
    for (PartialCommand &partial : state->partials) {
        if (partial.sender == sender)
            return &partial;
    }
    return nullptr;
}

void dropPartial(CommandState *state, int recordFd, const zvsvc::Datagram &datagram,
                 const char *reason)
{
    std::string key = senderKey(datagram);
    for (auto it = state->partials.begin(); it != state->partials.end(); ++it) {
        if (it->sender == key) {
            zvsvc::recordLine(recordFd, "dropped sender=%s code=%d reason=%s",
                              senderName(datagram).c_str(), it->code, reason);
            state->partials.erase(it);
            return;
        }
    }
}

/* A sender that has gone can never finish its command. */
void forgetDeadSenders(CommandState *state, int recordFd)
{
    for (auto it = state->partials.begin(); it != state->partials.end();) {
        if (kill(it->senderPid, 0) != 0 && errno == ESRCH) {
            zvsvc::recordLine(recordFd, "dropped pid=%d code=%d reason=sender-gone",
                              it->senderPid, it->code);
            it = state->partials.erase(it);
        } else {
            ++it;
        }
    }
}

/* --hold-partials: a gone sender's command stays; noted once. */
void noteGoneSenders(CommandState *state, int recordFd)
{
    for (PartialCommand &partial : state->partials) {
        if (partial.senderGoneNoted || kill(partial.senderPid, 0) == 0 || errno != ESRCH)
            continue;
        zvsvc::recordLine(recordFd, "kept pid=%d code=%d reason=sender-gone", partial.senderPid,
                          partial.code);
        partial.senderGoneNoted = true;
    }
}

/* --hold-partials: an abort from anyone ends the space's partial command. */
void dropHeldPartials(CommandState *state, int recordFd, const zvsvc::Datagram &datagram)
{
    for (const PartialCommand &partial : state->partials)
        zvsvc::recordLine(recordFd, "dropped sender=%s code=%d reason=abort owner-pid=%d",
                          senderName(datagram).c_str(), partial.code, partial.senderPid);
    state->partials.clear();
}

bool isMultiRecordPreamble(const Record &record)
{
    return record.part == kPreamblePart && record.nextLength != 0;
}

Reply acknowledgementOf(const Answer &answer)
{
    bool refusal = answer.copies != Copies::Silent && answer.value == SVC_ABORT;
    return {answer.value, refusal ? kRefusal : kAcknowledgement, answer.copies};
}

bool isRefusal(const Reply &reply)
{
    return reply.kind == kRefusal;
}

Reply resultOf(const Answer &answer)
{
    return {answer.value, kResult, answer.copies};
}

Decision refuse(CommandState *state, int recordFd, const zvsvc::Datagram &datagram,
                const Record &record, const char *reason)
{
    __android_log_print(ANDROID_LOG_WARN, zvsvc::kLogTag, "sequence violation from pid %d: %s",
                        datagram.sender.pid, reason);
    zvsvc::recordLine(recordFd, "violation sender=%s pid=%d code=%d part=%d reason=%s",
                      senderName(datagram).c_str(), datagram.sender.pid, record.code, record.part,
                      reason);
    dropPartial(state, recordFd, datagram, "violation");
    Decision decision;
    decision.replies.push_back({SVC_ABORT, kRefusal});
    return decision;
}

/* --hold-partials: a new multi-record command while one is held. */
Decision busy(const CommandState &state, int recordFd, const zvsvc::Datagram &datagram,
              const Record &record)
{
    const PartialCommand &held = state.partials.front();
    zvsvc::recordLine(recordFd, "busy sender=%s pid=%d code=%d held-code=%d held-pid=%d",
                      senderName(datagram).c_str(), datagram.sender.pid, record.code, held.code,
                      held.senderPid);
    Decision decision;
    decision.replies.push_back({SVC_ABORT, kRefusal});
    return decision;
}

/* Why a record cannot continue the partial command; null when it can. */
const char *continuationFault(const PartialCommand &partial, const Record &record, size_t length)
{
    if (record.code != partial.code)
        return "code-changed";
    if (record.arg != partial.arg || record.arg2 != partial.arg2)
        return "arg-changed";
    if (record.part != partial.nextPart)
        return "part-out-of-order";
    if (length != static_cast<size_t>(partial.expectedLength))
        return "length-not-announced";
    int32_t records = recordsOf(record.code);
    bool last = record.nextLength == 0;
    if (!last && record.nextLength < kRecordHeader)
        return "bad-next-length";
    if (!last && (record.part >= kLastPossiblePart || (records != 0 && record.part >= records)))
        return "too-many-records";
    if (last && records != 0 && record.part != records)
        return "too-few-records";
    return nullptr;
}

/* Why a preamble cannot start a command; null when it can. */
const char *preambleFault(const Options &options, const Record &record, size_t length)
{
    if (length != sizeof(InitCmd))
        return "preamble-with-text";
    int32_t records = recordsOf(record.code);
    if (record.nextLength == 0) {
        if (records > 1)
            return "too-few-records";
        if (record.code == ZV_CMD_KILL_INIT_PROCESS && record.arg2 != options.user)
            return "other-space";
        return nullptr;
    }
    if (records == 1)
        return "too-many-records";
    if (record.nextLength < kRecordHeader)
        return "bad-next-length";
    if (record.arg != options.user)
        return "other-space";
    if (record.arg2 != 0)
        return "arg-changed";
    return nullptr;
}

Decision startCommand(CommandState *state, const Options &options, int recordFd,
                      const zvsvc::Datagram &datagram, const Record &record)
{
    if (record.part != kPreamblePart)
        return refuse(state, recordFd, datagram, record, "no-preamble");
    if (const char *fault = preambleFault(options, record, datagram.length))
        return refuse(state, recordFd, datagram, record, fault);
    Decision decision;
    if (record.nextLength == 0) {
        Answer chosen{};
        /* A chosen answer stands in for ending the process. */
        if (record.code == ZV_CMD_KILL_INIT_PROCESS && !findChosenReply(options, record.code, 0, &chosen)) {
            decision.endInitProcess = true;
            return decision;
        }
        decision.replies.push_back(resultOf(chosenReply(options, record.code, 0, kDefaultResult)));
        return decision;
    }
    /* Held partials were answered "busy" before this point. */
    if (!options.holdPartials) {
        forgetDeadSenders(state, recordFd);
        if (!state->partials.empty())
            return refuse(state, recordFd, datagram, record, "interleaved");
    }
    Reply ack = acknowledgementOf(
        chosenReply(options, record.code, record.part, kDefaultAcknowledgement));
    decision.replies.push_back(ack);
    if (isRefusal(ack)) {
        zvsvc::recordLine(recordFd, "refused-record sender=%s code=%d part=%d",
                          senderName(datagram).c_str(), record.code, record.part);
        return decision;
    }
    state->partials.push_back({senderKey(datagram), datagram.sender.pid, record.code, record.arg,
                               record.arg2, kPreamblePart + 1, record.nextLength});
    return decision;
}

Decision continueCommand(CommandState *state, const Options &options, int recordFd,
                         const zvsvc::Datagram &datagram, const Record &record,
                         PartialCommand *partial)
{
    if (const char *fault = continuationFault(*partial, record, datagram.length))
        return refuse(state, recordFd, datagram, record, fault);
    Decision decision;
    Reply ack = acknowledgementOf(
        chosenReply(options, record.code, record.part, kDefaultAcknowledgement));
    decision.replies.push_back(ack);
    if (isRefusal(ack)) {
        zvsvc::recordLine(recordFd, "refused-record sender=%s code=%d part=%d",
                          senderName(datagram).c_str(), record.code, record.part);
        dropPartial(state, recordFd, datagram, "refused");
        return decision;
    }
    if (record.nextLength == 0) {
        decision.replies.push_back(resultOf(chosenReply(options, record.code, 0, kDefaultResult)));
        decision.completedRecords = record.part;
        dropPartial(state, -1, datagram, "complete");
        return decision;
    }
    partial->nextPart = record.part + 1;
    partial->expectedLength = record.nextLength;
    return decision;
}

} // namespace

int32_t recordCode(const zvsvc::Datagram &datagram)
{
    return fieldAt(datagram, offsetof(InitCmd, code));
}

Decision handleRecord(CommandState *state, const Options &options, int recordFd,
                      const zvsvc::Datagram &datagram)
{
    Record record = recordOf(datagram);
    if (const char *fault = malformation(datagram)) {
        zvsvc::recordLine(recordFd, "malformed sender=%s pid=%d len=%zu reason=%s",
                          senderName(datagram).c_str(), datagram.sender.pid, datagram.length,
                          fault);
        return refuse(state, recordFd, datagram, record, "malformed");
    }
    recordReceived(recordFd, datagram, record);
    if (options.holdPartials)
        noteGoneSenders(state, recordFd);
    if (record.code == ZV_CMD_ABORT) {
        /* The sender gave its command up, or, when partials are held, someone
         * gave up a command whose sender is gone; no reply is read. */
        if (options.holdPartials)
            dropHeldPartials(state, recordFd, datagram);
        else
            dropPartial(state, recordFd, datagram, "abort");
        return Decision();
    }
    /* Its own sender starting anew is refused too: only an abort frees the space. */
    if (options.holdPartials && isMultiRecordPreamble(record) && !state->partials.empty())
        return busy(*state, recordFd, datagram, record);
    PartialCommand *partial = partialOf(state, senderKey(datagram));
    if (partial == nullptr)
        return startCommand(state, options, recordFd, datagram, record);
    return continueCommand(state, options, recordFd, datagram, record, partial);
}

} // namespace zvinit
