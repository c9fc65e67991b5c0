/* A user's directory on the card encrypted in the calling process: the
 * storage workers in their removable variant, on the directory under the
 * internal card path. */
#include <libnamespaces.h>

#include "common/card_properties.h"
#include "ecryptfs/ecryptfs_internal.h"

#include <stdlib.h>

int ecryptfs_mount_removable(const char *user, const char *sig, const char *fnek_sig,
                             const char *auth_data)
{
    /* A user text that is not a plain number cannot name the directory. */
    OwnedText directory(removableUserDirOf(ZV_INTERNAL_CARD_PATH_PROPERTY, user), free);
    if (!directory)
        return ECRYPTFS_ERR_REMOVABLE_DIR;
    if (create_user_dir(directory.get()) != 0)
        return ECRYPTFS_ERR_PREPARE;
    OwnedText payloadDir(ecryptfs_format(ECRYPTFS_PAYLOAD_DIR_FMT, user), free);
    OwnedText payloadFile(ecryptfs_format(ECRYPTFS_REMOVABLE_PAYLOAD_FILE_FMT, user), free);
    /* Without both signatures no key could be named, and a key set made
     * without them would hold the master key alone. */
    if (!payloadDir || !payloadFile || sig == nullptr || fnek_sig == nullptr)
        return ECRYPTFS_ERR_FORMAT;
    return do_ecryptfs_mount(user, sig, fnek_sig, nullptr, nullptr, auth_data, payloadDir.get(),
                             payloadFile.get(), directory.get(), nullptr,
                             ECRYPTFS_REMOVABLE_FS_TYPE, true);
}

int ecryptfs_unmount_removable(const char *user)
{
    OwnedText directory(removableUserDirOf(ZV_INTERNAL_CARD_PATH_PROPERTY, user), free);
    if (!directory || create_user_dir(directory.get()) != 0)
        return ECRYPTFS_ERR_REMOVABLE_UNMOUNT;
    do_ecryptfs_unmount(user, directory.get(), nullptr, true);
    return 0;
}
