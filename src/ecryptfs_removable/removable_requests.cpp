/*
 * A user's card encrypted by the namespace service: the library decides
 * whether there is a card to work on, derives the user's two key
 * signatures from the salt, sends the command and judges the one reply.
 * Only SVC_DONE is success.
 *
 * The mount command carries the authentication data: it is never logged
 * (the log shows the command without it) and is wiped before its memory
 * goes.
 */
#include <libnamespaces.h>

#include "ecryptfs_removable/removable_internal.h"
#include "ecryptfs_removable/removable_log.h"

#include "common/card_properties.h"
#include "common/test_seams.h"
#include "service/storage_helper.h"

#include <settings.h>

#include <openssl/crypto.h>

#include <stdio.h>

namespace {

const unsigned char kFekekConstant[ZV_SIGNATURE_CONSTANT_LENGTH] = ZV_FEKEK_SIGNATURE_CONSTANT_INIT;
const unsigned char kFnekConstant[ZV_SIGNATURE_CONSTANT_LENGTH] = ZV_FNEK_SIGNATURE_CONSTANT_INIT;

typedef struct Signatures {
    char fekek[REMOVABLE_SIGNATURE_SIZE];
    char fnek[REMOVABLE_SIGNATURE_SIZE];
} Signatures;

bool deriveSignatures(int userId, Signatures *signatures)
{
    unsigned char *salt = getUserSalt(userId);
    if (salt == nullptr) {
        removableLogE("doEcryptfsMountRemovable, could not get userSalt.");
        return false;
    }
    int rc = deriveKeySignature(REMOVABLE_FEKEK_LABEL, kFekekConstant, userId, salt,
                                static_cast<int>(REMOVABLE_SALT_BYTES), signatures->fekek);
    if (rc == 0)
        rc = deriveKeySignature(REMOVABLE_FNEK_LABEL, kFnekConstant, userId, salt,
                                static_cast<int>(REMOVABLE_SALT_BYTES), signatures->fnek);
    releaseUserSalt(salt);
    if (rc != 0)
        removableLogE("doEcryptfsMountRemovable, could not derive the key signatures.");
    return rc == 0;
}

/* Formats, sends and judges the mount command. */
int requestMount(int userId, const Signatures *signatures, const char *auth_data)
{
    char shown[REMOVABLE_MOUNT_COMMAND_SIZE];
    snprintf(shown, sizeof(shown), REMOVABLE_MOUNT_SHOWN_FMT, userId, signatures->fekek,
             signatures->fnek);
    char command[REMOVABLE_MOUNT_COMMAND_SIZE];
    int length = snprintf(command, sizeof(command), REMOVABLE_MOUNT_COMMAND_FMT, userId,
                          signatures->fekek, signatures->fnek, auth_data);
    int result = -1;
    int reply = -1;
    /* A cut command would hand the service other authentication data. */
    if (length < 0 || static_cast<size_t>(length) >= sizeof(command))
        removableLogE("doEcryptfsMountRemovable, mount cmdStr: %s does not fit %zu characters",
                      shown, sizeof(command) - 1);
    else if (storageHelperExchange(ZV_HELPER_MOUNT_REMOVABLE, command, &reply) != 0)
        removableLogE("doEcryptfsMountRemovable, Failed to execute mount cmdStr: %s", shown);
    else if (reply != SVC_DONE)
        removableLogE("doEcryptfsMountRemovable, Execution of mount cmdStr: %s returned: %d", shown,
                      reply);
    else
        result = 0;
    OPENSSL_cleanse(command, sizeof(command));
    secretReleased(ZV_SECRET_CARD_MOUNT_COMMAND, command, sizeof(command));
    return result;
}

int doEcryptfsMountRemovable(int userId, const char *auth_data)
{
    removableLogD("doEcryptfsMountRemovable, userId: %d", userId);
    if (removableStorageUsable() == 0) {
        removableLogI("sdcard not detected");
        return 1;
    }
    if (dataIsTmpfs() == 1) {
        removableLogI("\"/data\" is tmpfs mounted");
        return 2;
    }
    if (!removableUserIdValid(userId)) {
        removableLogE("doEcryptfsMountRemovable, userId %d out of range", userId);
        return -1;
    }
    Signatures signatures;
    if (!deriveSignatures(userId, &signatures))
        return -1;
    if (init_zv_service() != 0) {
        removableLogE("doEcryptfsMountRemovable, init_zv_service failed");
        return -1;
    }
    return requestMount(userId, &signatures, auth_data);
}

/* What differs between the unmount and the wipe request. */
typedef struct UserRequest {
    int code;
    const char *entry;    /* debug line of the exported call */
    const char *worker;   /* debug line of the worker */
    const char *initFailed;
    const char *sendFailed;
    const char *replyFailed;
} UserRequest;

const UserRequest kUnmountRequest = {
    ZV_HELPER_UNMOUNT_REMOVABLE,
    "ecryptfsUnmountRemovable userId: %d ",
    "doEcryptfsUnmountRemovable userId: %d ",
    "doEcryptfsUnmountRemovable, init_zv_service failed",
    "doEcryptfsUnmountRemovable, Failed to execute unmount userStr: %s",
    "doEcryptfsUnmountRemovable, Execution of unmount %s returned: %d",
};

const UserRequest kWipeRequest = {
    ZV_HELPER_WIPE_REMOVABLE,
    "wipeRemovableUserDir userId: %d ",
    "doWipeRemovableUserDir userId: %d ",
    "doWipeRemovableUserDir, init_zv_service failed",
    "doWipeRemovableUserDir, Failed to execute wipe userStr: %s",
    "doWipeRemovableUserDir, Execution of wipe %s returned: %d",
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int sendUserRequest(const UserRequest *request, int userId)
{
    removableLogD(request->entry, userId);
    char user[REMOVABLE_USER_TEXT_SIZE];
    snprintf(user, sizeof(user), "%d", userId);
    removableLogD(request->worker, userId);
    if (!removableUserIdValid(userId)) {
        removableLogE("userId %d out of range", userId);
        return -1;
    }
    if (removableStorageUsable() == 0) {
        removableLogI("this device does not have removable storage");
        return 1;
    }
    if (init_zv_service() != 0) {
        removableLogE("%s", request->initFailed);
        return -1;
    }
    int reply = -1;
    if (storageHelperExchange(request->code, user, &reply) != 0) {
        removableLogE(request->sendFailed, user);
        return -1;
    }
    if (reply != SVC_DONE) {
        removableLogE(request->replyFailed, user, reply);
        return -1;
    }
    return 0;
}
#pragma GCC diagnostic pop

} // namespace

int ecryptfsMountRemovable(int userId, const char *auth_data)
{
    removableLogD("ecryptfsMountRemovable userId: %d ", userId);
    return doEcryptfsMountRemovable(userId, auth_data != nullptr ? auth_data : DEFAULT_AUTH_DATA);
}

int ecryptfsUnmountRemovable(int userId)
{
    return sendUserRequest(&kUnmountRequest, userId);
}

int wipeRemovableUserDir(int userId)
{
    return sendUserRequest(&kWipeRequest, userId);
}
