/* Taking a user's storage down: the mounts, then the keys. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>

#include "common/syscalls.h"
#include "ecryptfs/ecryptfs_internal.h"
#include "ecryptfs/ecryptfs_log.h"
#include "libnamespaces.h"

namespace {

/* Which path could not be built, as the message reports it. */
constexpr int kUserPathLine = 1321;
constexpr int kMediaPathLine = 1327;
constexpr int kMediaOnlyPathLine = 1345;

/* A cut path would name another directory, so it counts as not built. */
bool formattedWhole(int length, int line)
{
    if (length <= 0 || static_cast<size_t>(length) >= ECRYPTFS_MOUNT_PATH_MAX) {
        ecryptfsLogE("%s:%d failure writing to string", ECRYPTFS_SOURCE_NAME, line);
        return false;
    }
    return true;
}

/* Never through a link planted in place of the mount point. */
void unmountPoint(const char *path)
{
    if (ZV_RETRY_EINTR(umount2(path, UMOUNT_NOFOLLOW)) == 0)
        return;
    ecryptfsLogW("sys/umount() failed for %s with errno = %s", path, strerror(errno));
    ecryptfsLogI("attempting lazy umount of %s", path);
    /* A busy mount goes once its last user has gone; nothing more to do. */
    ZV_RETRY_EINTR(umount2(path, MNT_DETACH | UMOUNT_NOFOLLOW));
}

void removeKeyring(const char *user, bool removable)
{
    OwnedText name(get_keyring_name(user, removable), free);
    key_serial_t keyring = name ? findkey(ECRYPTFS_KEY_TYPE_KEYRING, name.get(),
                                          ECRYPTFS_USER_KEYRING)
                                : -1;
    if (keyring < 1) {
        ecryptfsLogE("findkey() returned keyring = %d", keyring);
        return;
    }
    ecryptfs_key_unlink(keyring, ECRYPTFS_USER_KEYRING);
}

/* Taking storage and keys away is never skipped: when the user's directory
 * is missing (and with it every payload file) or refused, it runs unlocked;
 * the unmounts never follow a link and touch no file. */
void lockForUnmount(const char *user, StorageDirs *dirs)
{
    if (ecryptfs_storage_open(user, false, dirs) != STORAGE_OPENED)
        dirs->user = dirs->payload = -1;
}

} // namespace

void do_ecryptfs_unmount(const char *user, const char *mount_point,
                         const char *second_mount_point, bool removable)
{
    if (!ecryptfs_user_id_valid(user) || mount_point == nullptr)
        return;
    StorageDirs dirs;
    lockForUnmount(user, &dirs);
    unmountPoint(mount_point);
    if (second_mount_point != nullptr)
        unmountPoint(second_mount_point);
    removeKeyring(user, removable);
    ecryptfs_storage_close(&dirs);
}

int ecryptfs_unmount(const char *user)
{
    char userPath[ECRYPTFS_MOUNT_PATH_MAX];
    char mediaPath[ECRYPTFS_MOUNT_PATH_MAX];
    if (!ecryptfs_user_id_valid(user)) {
        ecryptfsLogE("%s:%d failure writing to string", ECRYPTFS_SOURCE_NAME, kUserPathLine);
        return ECRYPTFS_ERR_UNMOUNT_NAME;
    }
    if (!formattedWhole(snprintf(userPath, sizeof(userPath), ECRYPTFS_USER_DATA_FMT, user),
                        kUserPathLine) ||
        !formattedWhole(snprintf(mediaPath, sizeof(mediaPath), ECRYPTFS_USER_MEDIA_FMT, user),
                        kMediaPathLine))
        return ECRYPTFS_ERR_UNMOUNT_NAME;
    do_ecryptfs_unmount(user, userPath, mediaPath, false);
    return 0;
}

int ecryptfs_unmount_media(const char *user)
{
    char mediaPath[ECRYPTFS_MOUNT_PATH_MAX];
    if (!ecryptfs_user_id_valid(user)) {
        ecryptfsLogE("%s:%d failure writing to string", ECRYPTFS_SOURCE_NAME, kMediaOnlyPathLine);
        return ECRYPTFS_ERR_UNMOUNT_NAME;
    }
    int length = snprintf(mediaPath, sizeof(mediaPath), ECRYPTFS_USER_MEDIA_FMT, user);
    if (!formattedWhole(length, kMediaOnlyPathLine))
        return ECRYPTFS_ERR_UNMOUNT_NAME;
    StorageDirs dirs;
    lockForUnmount(user, &dirs);
    unmountPoint(mediaPath);
    ecryptfs_storage_close(&dirs);
    return length;
}
