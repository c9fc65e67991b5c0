/*
 * Builders of every request record, before scrambling. Each fills a buffer
 * the caller owns (and may scramble in place); unnamed bytes are zero.
 */
#pragma once

#include <libnamespaces.h>

#include <stddef.h>
#include <stdint.h>

/* ---- ServiceMsg: namespace and create services ---- */
void buildFdRequest(ServiceMsg *out, int code); /* -2 NamespaceData, -1 pid table */
void buildSendPid(ServiceMsg *out, int pid, int user, int serviceArg);
void buildMntbndnetUid(ServiceMsg *out, int initPid, int user);
void buildUmntnetUid(ServiceMsg *out, int user);
void buildNetnsConnectSetup(ServiceMsg *out, int initPid, int user);
void buildChangeVethNet(ServiceMsg *out, int leaveNet0, int takeNet0);
void buildCreateNamespace(ServiceMsg *out, int user);
void buildFreeNamespace(ServiceMsg *out, int user);

/* ---- InitCmd: the init service of a space ---- */
#define ZV_INIT_CMD_PART_PREAMBLE 1
#define ZV_INIT_CMD_FIRST_TEXT_PART 2
#define ZV_INIT_CMD_MAX_TEXTS 3

/* Length of a record carrying text (null or "" count as empty): 24 + n. */
size_t initCmdRecordLength(const char *text);

/* Fills one record into buf (at least initCmdRecordLength(text) bytes) and
 * returns its length. */
size_t buildInitCmdRecord(void *buf, int32_t code, int32_t arg, int32_t arg2, int32_t part,
                          int32_t nextLength, const char *text);

/* Single-record commands (24 bytes). */
void buildKillInitProcess(InitCmd *out, int user);
void buildTunCreate(InitCmd *out, int mtu);
void buildSetSpaceNetworkMode(InitCmd *out, int mode);
/* Sent instead of a record that cannot be built; gets no reply. */
void buildInitCmdAbort(InitCmd *out);

/*
 * A multi-record command: the preamble (record 0) and one text record per
 * text, in order. Texts are borrowed, not copied.
 */
typedef struct InitCmdSequence {
    int32_t code;
    int32_t arg;
    int textCount;
    const char *texts[ZV_INIT_CMD_MAX_TEXTS];
    size_t lengths[ZV_INIT_CMD_MAX_TEXTS + 1]; /* of records 0 .. textCount */
} InitCmdSequence;

/* False when a text is too long for the record's 32-bit length fields. */
bool planInitCmdSequence(InitCmdSequence *seq, int32_t code, int32_t arg, const char *const *texts,
                         int textCount);
bool planTunSetAddresses(InitCmdSequence *seq, int user, const char *name, const char *addresses);
bool planTunCommand(InitCmdSequence *seq, int code, int user, const char *name);
bool planTunSetDnsServers(InitCmdSequence *seq, int user, const char *name, const char *servers,
                          const char *domains);

/* Number of records of the command (preamble included). */
int initCmdSequenceRecords(const InitCmdSequence *seq);
/* Fills record index (0: preamble) into buf, which holds at least
 * seq->lengths[index] bytes; returns that length. */
size_t buildInitCmdSequenceRecord(const InitCmdSequence *seq, int index, void *buf);

/* ---- HelperMsg: storage helper on the namespace service ---- */
/* 16 + n bytes for a text of n characters. */
size_t helperMsgLength(const char *text);
/* Fills buf (at least helperMsgLength(text) bytes) and returns the length. */
size_t buildHelperMsg(void *buf, int32_t code, const char *text);
