/* Destroying the primary payload file's keys in place: every byte 0xFF. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/system_ids.h"
#include "ecryptfs/ecryptfs_internal.h"
#include "ecryptfs/ecryptfs_log.h"
#include "libnamespaces.h"

namespace {

constexpr int kDestroyedByte = 0xff;

/* Only the file that was opened and checked is filled and re-owned: a
 * payload name hard-linked to another file, or a file someone else owns,
 * would have root destroy and give away a file that is not a key file.
 * The refusal reads as a failed open: EMLINK for a second name, EPERM for
 * a stranger's file. */
int refusal(const struct stat &st)
{
    if (st.st_nlink > 1)
        return EMLINK;
    if (!isRootOrSystemId(st.st_uid))
        return EPERM;
    return 0;
}

/* The size comes from the file that is open, not from the name. */
int overwriteOpen(int fd, const struct stat &st, const char *path)
{
    size_t size = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ecryptfsLogE("Unable to mmap file %s", path);
        return ECRYPTFS_ERR_OVERWRITE;
    }
    memset(map, kDestroyedByte, size);
    int rc = 0;
    if (msync(map, size, MS_SYNC) != 0) {
        ecryptfsLogE("Error on msync.");
        rc = ECRYPTFS_ERR_OVERWRITE;
    }
    munmap(map, size);
    return rc;
}

int overwriteLocked(int dir, const char *path)
{
    struct stat st;
    if (!ecryptfs_payload_present(dir, ECRYPTFS_PAYLOAD_NAME, &st)) {
        ecryptfsLogE("call to stat() failed with errno = %s", strerror(errno));
        return ECRYPTFS_ERR_PAYLOAD_FILE;
    }
    int fd = ecryptfs_open_regular_at(dir, ECRYPTFS_PAYLOAD_NAME, O_RDWR);
    if (fd < 0) {
        ecryptfsLogE("open() returned -1, errno = %s", strerror(errno));
        return ECRYPTFS_ERR_PAYLOAD_FILE;
    }
    if (fstat(fd, &st) != 0) {
        ecryptfsLogE("call to stat() failed with errno = %s", strerror(errno));
        close(fd);
        return ECRYPTFS_ERR_PAYLOAD_FILE;
    }
    int refused = refusal(st);
    if (refused != 0) {
        ecryptfsLogE("open() returned -1, errno = %s", strerror(refused));
        close(fd);
        return ECRYPTFS_ERR_PAYLOAD_FILE;
    }
    int rc = overwriteOpen(fd, st, path);
    int ignored = fchown(fd, ZV_SYSTEM_ID, ZV_SYSTEM_ID);
    (void)ignored;
    if (close(fd) != 0)
        ecryptfsLogE("close() failed with errno = %s", strerror(errno));
    return rc;
}

} // namespace

int ecryptfs_overwrite(const char *user)
{
    if (!ecryptfs_user_id_valid(user))
        return ECRYPTFS_ERR_FORMAT;
    OwnedText path(ecryptfs_format(ECRYPTFS_PAYLOAD_FILE_FMT, user), free);
    if (!path)
        return ECRYPTFS_ERR_FORMAT;
    StorageDirs dirs;
    StorageOpenResult opened = ecryptfs_storage_open(user, false, &dirs);
    if (opened != STORAGE_OPENED) {
        /* No directory chain to the payload file: it cannot be examined. */
        ecryptfsLogE("call to stat() failed with errno = %s",
                     strerror(opened == STORAGE_MISSING ? ENOENT : errno));
        return ECRYPTFS_ERR_PAYLOAD_FILE;
    }
    int rc = overwriteLocked(dirs.payload, path.get());
    ecryptfs_storage_close(&dirs);
    return rc;
}
