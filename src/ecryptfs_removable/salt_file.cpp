/*
 * The user's salt file: read back when it exists, made once otherwise.
 *
 * Root reaches it through directories the system user owns, so the chain
 * of directories is opened once from "/", each without following a link
 * and each held to the key directory rule, and the file is opened and made
 * relative to its directory's descriptor. A new salt is written to a draft,
 * made durable and only then given its name, without replacing: an
 * interrupted creation leaves no salt (the next request makes one), and of
 * two requests racing, the second reads and uses the first one's salt.
 */
#include <libnamespaces.h>

#include "ecryptfs_removable/removable_internal.h"
#include "ecryptfs_removable/removable_log.h"

#include "common/dir_chain.h"
#include "common/key_dirs.h"
#include "common/prepare_dir.h"
#include "common/syscalls.h"
#include "common/system_ids.h"
#include "common/test_seams.h"

#include <openssl/crypto.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY;
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK;
constexpr mode_t kSaltMode = 0400;
constexpr mode_t kSaltDirMode = 0701;
#define RANDOM_SOURCE "/dev/urandom"
#define DRAFT_NAME_FMT "%s.%d.tmp"
constexpr size_t kPathSize = REMOVABLE_SALT_NAME_SIZE + 32;

/* The salt file's names, formatted once per request. */
typedef struct SaltNames {
    char file[REMOVABLE_SALT_NAME_SIZE];
    char dir[REMOVABLE_SALT_NAME_SIZE];
    const char *fileName; /* last component of file */
} SaltNames;

void logCloseFailure(int place)
{
    removableLogAt(place, " close() failed, errno = %s", strerror(errno));
}

void closeLogged(int fd, int place)
{
    if (close(fd) != 0)
        logCloseFailure(place);
}

/* The salt file lies directly in the salt directory, whose name is the
 * file's without its last component. */
bool buildNames(int userId, SaltNames *names)
{
    if (formatSaltName(USER_SALT_FILE, userId, names->file) &&
        formatSaltName(USER_SALT_DIR, userId, names->dir)) {
        const char *slash = strrchr(names->file, '/');
        size_t dirLength = slash != nullptr ? static_cast<size_t>(slash - names->file) : 0;
        if (names->file[0] == '/' && dirLength > 0 && slash[1] != '\0' &&
            strlen(names->dir) == dirLength && strncmp(names->dir, names->file, dirLength) == 0) {
            names->fileName = slash + 1;
            return true;
        }
    }
    removableLogAt(SALT_PLACE_OPEN, " Could not build the salt file name.");
    return false;
}

constexpr DirChainRule kSaltDirRule = {REMOVABLE_LOG_TAG, "salt"};

bool dirAccepted(int fd, const char *shown)
{
    return keyDirAccepted(fd, shown, kSaltDirRule.tag, kSaltDirRule.kind);
}

/* Opens the directories of path from "/", each checked, "/" too. *parent
 * holds the one above the last when only the last does not exist. The
 * descriptor of path, or -1 (logged unless missing). */
int openChain(const char *path, int *parent)
{
    *parent = -1;
    int dir = ZV_RETRY_EINTR(open("/", kDirFlags | O_CLOEXEC));
    if (dir < 0)
        return -1;
    if (!dirAccepted(dir, "/")) {
        close(dir);
        errno = EACCES;
        return -1;
    }
    return openDirChain(dir, path, 1, O_RDONLY, &kSaltDirRule, parent);
}

/* The salt directory, made below its parent's descriptor when it is
 * missing: 0701, owned by the system user. */
int openSaltDir(const SaltNames *names)
{
    int parent = -1;
    int dir = openChain(names->dir, &parent);
    if (dir >= 0 || parent < 0) {
        if (dir < 0 && errno == ENOENT)
            removableLogE("fs_prepare_dir(%s) failed", names->dir);
        return dir;
    }
    const char *last = strrchr(names->dir, '/') + 1;
    dir = prepareDirAt(parent, last, kSaltDirMode, ZV_SYSTEM_ID, ZV_SYSTEM_ID);
    closePreservingErrno(parent);
    if (dir < 0) {
        removableLogE("salt directory %s cannot be prepared, errno = %s", names->dir,
                      strerror(errno));
        removableLogE("fs_prepare_dir(%s) failed", names->dir);
        return -1;
    }
    if (!dirAccepted(dir, names->dir)) {
        close(dir);
        return -1;
    }
    return dir;
}

unsigned char *allocateSalt(int place)
{
    unsigned char *salt = static_cast<unsigned char *>(malloc(REMOVABLE_SALT_BYTES));
    if (salt == nullptr)
        removableLogAt(place, " Could not allocate memory.");
    return salt;
}

/* An existing salt file: its 32 bytes, or null. ENOENT in *error (nothing
 * logged) when there is none. */
unsigned char *readExisting(int dir, const SaltNames *names, int *error)
{
    *error = 0;
    int fd = openNoFollow(dir, names->fileName, kReadFlags);
    if (fd < 0) {
        *error = errno;
        if (errno != ENOENT)
            removableLogAt(SALT_PLACE_OPEN, "  could not open file %s:  %s.", names->file,
                           strerror(errno));
        return nullptr;
    }
    unsigned char *salt = allocateSalt(SALT_PLACE_ALLOC);
    if (salt != nullptr && !readSaltFrom(fd, names->file, salt)) {
        releaseUserSalt(salt);
        salt = nullptr;
    }
    closeLogged(fd, SALT_PLACE_CLOSE_SALT);
    return salt;
}

bool readRandom(unsigned char *salt)
{
    int fd = openNoFollow(AT_FDCWD, RANDOM_SOURCE, O_RDONLY);
    if (fd < 0) {
        removableLogE("open() returned -1, errno = %s", strerror(errno));
        return false;
    }
    ssize_t n = ZV_RETRY_EINTR(read(fd, salt, REMOVABLE_SALT_BYTES));
    bool ok = n == static_cast<ssize_t>(REMOVABLE_SALT_BYTES);
    if (!ok)
        removableLogE("read() failed");
    closeLogged(fd, SALT_PLACE_CLOSE_RANDOM);
    return ok;
}

/* Fills the draft with a fresh salt and makes it durable. */
bool writeDraft(int draft, unsigned char *salt)
{
    if (!readRandom(salt))
        return false;
    ssize_t n = ZV_RETRY_EINTR(write(draft, salt, REMOVABLE_SALT_BYTES));
    if (n != static_cast<ssize_t>(REMOVABLE_SALT_BYTES) || ZV_RETRY_EINTR(fsync(draft)) != 0) {
        removableLogE("write() on salt file failed");
        return false;
    }
    return true;
}

/* A new salt in dir; when another request published one first, that one. */
unsigned char *createSalt(int dir, const SaltNames *names)
{
    char draftName[kPathSize];
    snprintf(draftName, sizeof(draftName), DRAFT_NAME_FMT, names->fileName,
             static_cast<int>(getpid()));
    /* Owned by the system user, as the payload files beside it, so that
     * callers of either identity read it back. */
    int draft = createDraftAt(dir, draftName, kSaltMode);
    if (draft < 0) {
        removableLogAt(SALT_PLACE_CREATE, "  could not open file %s:  %s.", names->file,
                       strerror(errno));
        return nullptr;
    }
    unsigned char *salt = allocateSalt(SALT_PLACE_NEW_ALLOC);
    bool written = salt != nullptr && writeDraft(draft, salt);
    /* After the fsync a failing close loses nothing: logged, and it passes. */
    closeLogged(draft, SALT_PLACE_CLOSE_SALT);
    if (!written) {
        unlinkat(dir, draftName, 0);
        releaseUserSalt(salt);
        return nullptr;
    }
    /* The name is made durable, or a later request would make a salt that
     * no longer matches the card's keys. */
    if (publishDraftAt(dir, draftName, names->fileName, false, REMOVABLE_LOG_TAG) == 0)
        return salt;
    int error = errno;
    releaseUserSalt(salt);
    if (error == EEXIST) {
        int ignored;
        return readExisting(dir, names, &ignored);
    }
    removableLogAt(SALT_PLACE_CREATE, "  could not open file %s:  %s.", names->file,
                   strerror(error));
    return nullptr;
}

} // namespace

void releaseUserSalt(unsigned char *salt)
{
    if (salt == nullptr)
        return;
    OPENSSL_cleanse(salt, REMOVABLE_SALT_BYTES);
    secretReleased(ZV_SECRET_CARD_SALT, salt, REMOVABLE_SALT_BYTES);
    free(salt);
}

unsigned char *getUserSalt(int userId)
{
    SaltNames names;
    if (!buildNames(userId, &names))
        return nullptr;
    int dir = openSaltDir(&names);
    if (dir < 0)
        return nullptr;
    int error = 0;
    unsigned char *salt = readExisting(dir, &names, &error);
    if (salt == nullptr && error == ENOENT)
        salt = createSalt(dir, &names);
    close(dir);
    return salt;
}
