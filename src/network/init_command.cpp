#include "network/init_command.h"

#include "common/log.h"
#include "common/process_state.h"
#include "namespaces/init_service.h"
#include "namespaces/namespace_sync.h"
#include "namespaces/namespace_tables.h"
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

int sendRecord(int user, const void *record, size_t length)
{
    return sendInitSvcMsg(kSendCaller, __LINE__, record, static_cast<int>(length), user);
}

/* Tells the service to drop the half-sent command; it gets no reply. */
void sendAbort(int user)
{
    InitCmd abort;
    buildInitCmdAbort(&abort);
    sendRecord(user, &abort, sizeof(abort));
}

int receiveReply(const char *operation)
{
    return recv_zvService_common(operation, __LINE__, namespaceServiceFd);
}

/* A blank region holds no initialised mutex yet: locking it would be
 * undefined, and its later initialisation would overwrite a held lock. */
int lockInitCommands(NamespaceData *data)
{
    int rc = namespaceDataIsReady(data) ? pthread_mutex_lock(namespaceInitSvcMsgMutex(data)) : EINVAL;
    if (rc != 0)
        nsLogE("%s:%d Error locking initSvcMsg mutex - %s.", kPreambleName, __LINE__, strerror(rc));
    return rc;
}

void unlockInitCommands(NamespaceData *data, const char *operation)
{
    int rc = pthread_mutex_unlock(namespaceInitSvcMsgMutex(data));
    if (rc != 0)
        nsLogE("%s:%d Error unlocking initSvcMsg mutex - %s.", operation, __LINE__, strerror(rc));
}

/* Every record and its acknowledgement, under the mutex: 0 when the last
 * acknowledgement came, -1 when the command stopped. An acknowledgement that
 * could not be received does not stop it; a refusal does. */
int sendRecordsLocked(const char *operation, const InitCmdSequence *seq, int user)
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
            sendAbort(user);
            return -1;
        }
        size_t length = buildInitCmdSequenceRecord(seq, index, record);
        int sent = sendRecord(user, record, length);
        free(record);
        /* The preamble went out: without the abort the service would keep
         * the half command and refuse the next one. */
        if (sent < 0) {
            sendAbort(user);
            return -1;
        }
    }
    return receiveReply(operation) == SVC_ABORT ? -1 : 0;
}

} // namespace

int exchangeSingleInitRecord(const char *operation, int user, const InitCmd *record)
{
    /* The reply arrives on the namespace-service socket: one exchange at a
     * time in this process, so that each thread reads its own. */
    lockClientSocket(&namespaceServiceSocket);
    int reply = -1;
    if (sendRecord(user, record, sizeof(*record)) >= 0)
        reply = receiveReply(operation);
    unlockClientSocket(&namespaceServiceSocket);
    return reply;
}

int exchangeInitCommand(const char *operation, int userId, int32_t code, const char *const *texts,
                        int textCount)
{
    if (namespaceData == nullptr && getNamespaceData(kPreambleName, __LINE__) == nullptr)
        return -1;
    NamespaceData *data = namespaceData;
    int user = namespaceUserNumber(userId);
    InitCmdSequence seq;
    /* A text whose record length does not fit the length fields cannot be
     * built: nothing is sent. */
    if (!planInitCmdSequence(&seq, code, user, texts, textCount)) {
        nsLogE("%s:%d Out of memory.", operation, __LINE__);
        return -1;
    }
    /* Lock order: the socket's exchange lock, then the shared mutex. */
    lockClientSocket(&namespaceServiceSocket);
    int result = -1;
    if (lockInitCommands(data) == 0) {
        int sent = sendRecordsLocked(operation, &seq, user);
        unlockInitCommands(data, operation);
        if (sent == 0)
            result = receiveReply(operation);
    }
    unlockClientSocket(&namespaceServiceSocket);
    return result;
}
