#include "service/service_messages.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace {

/* The abort record's first 16 bytes: code, arg, arg2, part. */
constexpr int32_t kInitCmdAbortHead[4] = {ZV_CMD_ABORT, 0, 0, ZV_INIT_CMD_PART_PREAMBLE};
static_assert(sizeof(kInitCmdAbortHead) == offsetof(InitCmd, nextLength), "abort head covers 16 bytes");

constexpr size_t kMaxRecordLength = INT32_MAX;

void fillServiceMsg(ServiceMsg *out, int32_t code, int32_t arg1, int32_t arg2, int32_t arg3)
{
    memset(out, 0, sizeof(*out));
    out->code = code;
    out->arg1 = arg1;
    out->arg2 = arg2;
    out->arg3 = arg3;
}

size_t textLength(const char *text)
{
    return text == nullptr ? 0 : strlen(text);
}

} // namespace

void buildFdRequest(ServiceMsg *out, int code)
{
    fillServiceMsg(out, code, 0, 0, 0);
}

void buildSendPid(ServiceMsg *out, int pid, int user, int serviceArg)
{
    fillServiceMsg(out, ZV_REQ_SEND_PID, pid, user, serviceArg);
}

void buildMntbndnetUid(ServiceMsg *out, int initPid, int user)
{
    fillServiceMsg(out, ZV_REQ_MNTBNDNET_UID, initPid, user, 0);
}

void buildUmntnetUid(ServiceMsg *out, int user)
{
    fillServiceMsg(out, ZV_REQ_UMNTNET_UID, 0, user, 0);
}

void buildNetnsConnectSetup(ServiceMsg *out, int initPid, int user)
{
    fillServiceMsg(out, ZV_REQ_NETNS_CONNECT_SETUP, initPid, user, 0);
}

void buildChangeVethNet(ServiceMsg *out, int leaveNet0, int takeNet0)
{
    fillServiceMsg(out, ZV_REQ_CHANGE_VETH_NET, leaveNet0, takeNet0, 0);
}

void buildCreateNamespace(ServiceMsg *out, int user)
{
    fillServiceMsg(out, ZV_REQ_CREATE_NAMESPACE, 0, user, 0);
}

void buildFreeNamespace(ServiceMsg *out, int user)
{
    fillServiceMsg(out, ZV_REQ_FREE_NAMESPACE, 0, user, 0);
}

size_t initCmdRecordLength(const char *text)
{
    return sizeof(InitCmd) + textLength(text);
}

size_t buildInitCmdRecord(void *buf, int32_t code, int32_t arg, int32_t arg2, int32_t part,
                          int32_t nextLength, const char *text)
{
    size_t length = initCmdRecordLength(text);
    InitCmd *record = static_cast<InitCmd *>(buf);
    memset(record, 0, length);
    record->code = code;
    record->arg = arg;
    record->arg2 = arg2;
    record->part = part;
    record->nextLength = nextLength;
    /* The text runs past the declared 4 bytes into the rest of the record. */
    memcpy(static_cast<char *>(buf) + offsetof(InitCmd, text), text == nullptr ? "" : text,
           textLength(text));
    return length;
}

void buildKillInitProcess(InitCmd *out, int user)
{
    buildInitCmdRecord(out, ZV_CMD_KILL_INIT_PROCESS, 0, user, ZV_INIT_CMD_PART_PREAMBLE, 0, nullptr);
}

void buildTunCreate(InitCmd *out, int mtu)
{
    buildInitCmdRecord(out, ZV_CMD_TUN_CREATE, mtu, 0, ZV_INIT_CMD_PART_PREAMBLE, 0, nullptr);
}

void buildSetSpaceNetworkMode(InitCmd *out, int mode)
{
    buildInitCmdRecord(out, ZV_CMD_SET_SPACE_NETWORK_MODE, mode, 0, ZV_INIT_CMD_PART_PREAMBLE, 0,
                       nullptr);
}

void buildInitCmdAbort(InitCmd *out)
{
    memset(out, 0, sizeof(*out));
    memcpy(out, kInitCmdAbortHead, sizeof(kInitCmdAbortHead));
}

bool planInitCmdSequence(InitCmdSequence *seq, int32_t code, int32_t arg, const char *const *texts,
                         int textCount)
{
    memset(seq, 0, sizeof(*seq));
    if (textCount < 0 || textCount > ZV_INIT_CMD_MAX_TEXTS)
        return false;
    seq->code = code;
    seq->arg = arg;
    seq->textCount = textCount;
    seq->lengths[0] = sizeof(InitCmd);
    for (int k = 0; k < textCount; ++k) {
        seq->texts[k] = texts[k];
        if (textLength(texts[k]) > kMaxRecordLength - sizeof(InitCmd))
            return false;
        seq->lengths[k + 1] = initCmdRecordLength(texts[k]);
    }
    return true;
}

bool planTunSetAddresses(InitCmdSequence *seq, int user, const char *name, const char *addresses)
{
    const char *texts[] = {name, addresses};
    return planInitCmdSequence(seq, ZV_CMD_TUN_SET_ADDRESSES, user, texts, 2);
}

bool planTunCommand(InitCmdSequence *seq, int code, int user, const char *name)
{
    const char *texts[] = {name};
    return planInitCmdSequence(seq, code, user, texts, 1);
}

bool planTunSetDnsServers(InitCmdSequence *seq, int user, const char *name, const char *servers,
                          const char *domains)
{
    const char *texts[] = {name, servers, domains};
    return planInitCmdSequence(seq, ZV_CMD_TUN_SET_DNS_SERVERS, user, texts, 3);
}

int initCmdSequenceRecords(const InitCmdSequence *seq)
{
    return seq->textCount + 1;
}

size_t buildInitCmdSequenceRecord(const InitCmdSequence *seq, int index, void *buf)
{
    int32_t next = index < seq->textCount ? static_cast<int32_t>(seq->lengths[index + 1]) : 0;
    const char *text = index == 0 ? nullptr : seq->texts[index - 1];
    int32_t part = index == 0 ? ZV_INIT_CMD_PART_PREAMBLE : ZV_INIT_CMD_FIRST_TEXT_PART + index - 1;
    return buildInitCmdRecord(buf, seq->code, seq->arg, 0, part, next, text);
}

size_t helperMsgLength(const char *text)
{
    return sizeof(HelperMsg) + textLength(text);
}

size_t buildHelperMsg(void *buf, int32_t code, const char *text)
{
    size_t n = textLength(text);
    size_t length = helperMsgLength(text);
    HelperMsg *msg = static_cast<HelperMsg *>(buf);
    memset(msg, 0, length);
    msg->code = code;
    msg->length = static_cast<int32_t>(n);
    memcpy(static_cast<char *>(buf) + offsetof(HelperMsg, text), text == nullptr ? "" : text, n);
    return length;
}
