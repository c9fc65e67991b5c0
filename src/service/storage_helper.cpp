/* The storage helper client: its own socket and the namespace service's
 * destination, over the storageHelperChannel record. */
#include "service/service_messages.h"
#include "service/storage_helper.h"
#include "service/transport.h"

#include "common/log.h"
#include "common/test_seams.h"

#include <zvutil/zvutil.h>

#include <openssl/crypto.h>

#include <stdlib.h>

int init_zv_service(void)
{
    ZvClientSocket *socket = &storageHelperSocket;
    lockClientSocket(socket);
    int result = 0;
    bool openedNow = false;
    if (namespaceSvcFd != -1)
        goto unlock;
    if (!openClientSocket(socket, &openedNow)) {
        tagLog(ZV_HELPER_LOG_TAG, ANDROID_LOG_ERROR, "%s:%d Error accessing namespace service.",
               "init_zv_service", __LINE__);
        namespaceSvcFd = -1;
        result = -1;
        goto unlock;
    }
    tagLog(ZV_HELPER_LOG_TAG, ANDROID_LOG_DEBUG, "namespaceSvcFd created: [%d].", namespaceSvcFd);
    /* A name that cannot be used leaves the channel closed, so that the next
     * call tries again, rather than open towards no address. */
    if (!prepareAddress(&helperSvcAddr, zvServiceSocketName)) {
        tagLog(ZV_HELPER_LOG_TAG, ANDROID_LOG_ERROR, "%s:%d Error accessing namespace service.",
               "init_zv_service", __LINE__);
        closeClientSocket(socket);
        result = -1;
    }
unlock:
    unlockClientSocket(socket);
    return result;
}

int send_zvService(int code, const char *text)
{
    const ZvChannel *channel = &storageHelperChannel;
    size_t length = helperMsgLength(text);
    void *request = grMalloc(length);
    if (request == nullptr)
        return -1;
    buildHelperMsg(request, code, text);
    int result = -1;
    logSendCall(channel, "send_zvService", __LINE__);
    lockClientSocket(channel->socket);
    if (namespaceSvcFd != -1 && channelCallerAllowed(channel))
        result = channelTransmit(channel, nullptr, request, length);
    unlockClientSocket(channel->socket);
    /* A mount request carries authentication data. */
    OPENSSL_cleanse(request, length);
    secretReleased(ZV_SECRET_HELPER_REQUEST, request, length);
    free(request);
    return result;
}

int recv_zvService(void)
{
    const ZvChannel *channel = &storageHelperChannel;
    lockClientSocket(channel->socket);
    int value = channelReceive(channel, "recv_zvService", __LINE__, ZV_REPLY_ANY);
    unlockClientSocket(channel->socket);
    return value;
}

namespace {

typedef struct HelperRequest {
    int code;
    const char *text;
} HelperRequest;

/* send_zvService reports under its own name. */
int sendHelperRequest(const char *, int, const void *request)
{
    const HelperRequest *helper = static_cast<const HelperRequest *>(request);
    return send_zvService(helper->code, helper->text);
}

} // namespace

int storageHelperExchange(int code, const char *text, int *reply)
{
    HelperRequest request = {code, text};
    return channelExchange(&storageHelperChannel, sendHelperRequest, "recv_zvService", __LINE__,
                           &request, ZV_REPLY_PLAIN, ZV_UNBOUNDED, reply);
}
