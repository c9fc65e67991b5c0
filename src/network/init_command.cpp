#include "network/init_command.h"

#include "common/log.h"
#include "common/process_state.h"
#include "namespaces/init_service.h"
#include "namespaces/namespace_sync.h"
#include "namespaces/namespace_tables.h"
#include "namespaces/shared_lock.h"
#include "service/service_messages.h"
#include "service/transport.h"

#include <zvutil/zvutil.h>

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char kPreambleName[] = "initCmdPreamble";
constexpr const char kSendCaller[] = "initCmdFormatAndSend";
/* No space's command holds initSvcMsgMutex. */
constexpr int32_t kNoSpace = 0;

int sendRecord(int user, const void *record, size_t length)
{
    return sendInitSvcMsg(kSendCaller, __LINE__, record, static_cast<int>(length), user);
}

/* Tells the service to drop the half-sent command; it gets no reply. True
 * when it went out. */
bool sendAbort(int user)
{
    InitCmd abort;
    buildInitCmdAbort(&abort);
    return sendRecord(user, &abort, sizeof(abort)) == 0;
}

int receiveReply(const char *operation)
{
    return channelReceive(&initServiceChannel, operation, __LINE__, ZV_REPLY_PLAIN);
}

int32_t *commandSpace(NamespaceData *data)
{
    return &namespaceDataTail(data)->initSvcMsgSpace;
}

/* The space named beside the lock when it is taken has half a command at
 * its init service, which refuses every other until the abort: a holder
 * died between two records, or a command stopped half-way could not send
 * its own abort. */
void abortUnfinishedCommand(NamespaceData *data)
{
    int32_t space = __atomic_load_n(commandSpace(data), __ATOMIC_ACQUIRE);
    if (space == kNoSpace)
        return;
    nsLogW("%s:%d Aborting the command left unfinished at the init service of user %d.",
           kPreambleName, __LINE__, space);
    sendAbort(space);
}

/* Locks initSvcMsgMutex for a command to space `user`, recording the space
 * beside the lock. */
int lockInitCommands(NamespaceData *data, int user)
{
    ZvLockTakeover takeover;
    int rc = lockShared(data, ZV_INIT_COMMAND_LOCK, &takeover);
    if (rc != 0) {
        nsLogE("%s:%d Error locking initSvcMsg mutex - %s.", kPreambleName, __LINE__, strerror(rc));
        return rc;
    }
    if (takeover.tookOver)
        nsLogW("%s:%d Took over the initSvcMsg mutex from process %d, which died holding it.",
               kPreambleName, __LINE__, static_cast<int>(takeover.deadPid));
    abortUnfinishedCommand(data);
    __atomic_store_n(commandSpace(data), user, __ATOMIC_RELEASE);
    return 0;
}

/* The space stays named beside the lock while its abort is owed. */
void unlockInitCommands(NamespaceData *data, const char *operation, bool abortOwed)
{
    if (!abortOwed)
        __atomic_store_n(commandSpace(data), kNoSpace, __ATOMIC_RELEASE);
    int rc = unlockShared(data, ZV_INIT_COMMAND_LOCK);
    if (rc != 0)
        nsLogE("%s:%d Error unlocking initSvcMsg mutex - %s.", operation, __LINE__, strerror(rc));
}

/* Every record and its acknowledgement, under the mutex: 0 when the last
 * acknowledgement came, -1 when the command stopped. An acknowledgement that
 * could not be received does not stop it; a refusal does. *abortOwed: the
 * command stopped half-way and its abort could not be sent. */
int sendRecordsLocked(const char *operation, const InitCmdSequence *seq, int user,
                      bool *abortOwed)
{
    InitCmd preamble;
    buildInitCmdSequenceRecord(seq, 0, &preamble);
    if (sendRecord(user, &preamble, sizeof(preamble)) < 0)
        return -1;
    int records = initCmdSequenceRecords(seq);
    for (int index = 1; index < records; ++index) {
        if (receiveReply(operation) == SVC_ABORT)
            return -1;
        void *record = grMalloc(seq->lengths[index]);
        if (record == nullptr) {
            nsLogE("%s:%d Out of memory.", operation, __LINE__);
            *abortOwed = !sendAbort(user);
            return -1;
        }
        size_t length = buildInitCmdSequenceRecord(seq, index, record);
        int sent = sendRecord(user, record, length);
        free(record);
        /* The preamble went out: without the abort the service would keep
         * the half command and refuse the next one. */
        if (sent < 0) {
            *abortOwed = !sendAbort(user);
            return -1;
        }
    }
    return receiveReply(operation) == SVC_ABORT ? -1 : 0;
}

} // namespace

int exchangeSingleInitRecord(const char *operation, int user, const InitCmd *record)
{
    int reply = -1;
    initServiceExchange(kSendCaller, operation, user, record, ZV_UNBOUNDED, &reply);
    return reply;
}

int exchangeInitCommand(const char *operation, const InitCmdSequence *seq)
{
    if (namespaceData == nullptr && getNamespaceData(kPreambleName, __LINE__) == nullptr)
        return -1;
    NamespaceData *data = namespaceData;
    if (seq == nullptr) {
        nsLogE("%s:%d Out of memory.", operation, __LINE__);
        return -1;
    }
    int user = seq->arg;
    /* Lock order: the socket's exchange lock, then the shared mutex. The
     * acknowledgements are awaited under the mutex, within the reply bound;
     * the result after it, as long as it takes. */
    ZvExchangeScope scope;
    beginExchange(&initServiceChannel, operation, ZV_UNBOUNDED, &scope);
    int result = -1;
    /* Bounded from the abort a takeover may send on. */
    boundWaits(&scope, ZV_BOUNDED);
    if (lockInitCommands(data, user) == 0) {
        bool abortOwed = false;
        int sent = sendRecordsLocked(operation, seq, user, &abortOwed);
        unlockInitCommands(data, operation, abortOwed);
        boundWaits(&scope, ZV_UNBOUNDED);
        if (sent == 0)
            result = receiveReply(operation);
    }
    endExchange(&scope);
    return result;
}
