/*
 * Removing a user's directory tree on the card.
 *
 * The tree is someone else's to change while it goes, so the walk neither
 * follows a link nor leaves the card's file system, and every entry is
 * removed by its name relative to the directory the walk stands in: a name
 * is never resolved again from the top, where a directory swapped for a
 * link on the way would lead elsewhere. The walk starts inside the card's
 * root, so even the user's directory itself goes by its own name.
 */
#include <libnamespaces.h>

#include "common/card_properties.h"
#include "common/syscalls.h"
#include "ecryptfs/ecryptfs_internal.h"
#include "ecryptfs/ecryptfs_log.h"

#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kWalkOptions = FTS_PHYSICAL | FTS_XDEV;

/* Removes what the walk returns; answers the walk's errno at its end. */
int removeTree(FTS *walk)
{
    for (;;) {
        errno = 0;
        FTSENT *entry = fts_read(walk);
        if (entry == nullptr)
            break;
        switch (entry->fts_info) {
        case FTS_D:
            break;
        case FTS_DNR:
        case FTS_ERR:
        case FTS_NS:
            ecryptfsLogE("fts_read error: %s", strerror(entry->fts_errno));
            break;
        default:
            if (remove(entry->fts_accpath) != 0)
                ecryptfsLogE("remove error: %s", strerror(errno));
            break;
        }
    }
    int end = errno;
    if (end != 0)
        ecryptfsLogE("fts_read error: %s", strerror(end));
    return end;
}

/* The walk from inside the card's root over the user's directory name;
 * the working directory is given back afterwards. */
int walkFrom(int card, const char *name)
{
    int previous = ZV_RETRY_EINTR(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (previous < 0 || fchdir(card) != 0) {
        ecryptfsLogE("fts_open error: %s", strerror(errno));
        if (previous >= 0)
            close(previous);
        return -1;
    }
    char *roots[] = {const_cast<char *>(name), nullptr};
    int result = -1;
    FTS *walk = fts_open(roots, kWalkOptions, nullptr);
    if (walk == nullptr) {
        ecryptfsLogE("fts_open error: %s", strerror(errno));
    } else {
        result = removeTree(walk);
        if (fts_close(walk) != 0) {
            ecryptfsLogE("fts_close error: %s", strerror(errno));
            result = -1;
        }
    }
    int ignored = fchdir(previous);
    (void)ignored;
    close(previous);
    return result;
}

} // namespace

int wipe_removable_user_dir(const char *user)
{
    char cardPath[PROPERTY_VALUE_MAX];
    readCardPath(ZV_CARD_PATH_PROPERTY, cardPath);
    OwnedText directory(removableUserDirUnder(cardPath, user), free);
    if (!directory)
        return -1;
    ecryptfsLogE("attempting to remove %s", directory.get());
    const char *name = directory.get() + strlen(cardPath) + 1;
    int card = ZV_RETRY_EINTR(open(cardPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (card < 0 || fstatat(card, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ecryptfsLogE("lstat error: %s", strerror(errno));
        if (card >= 0)
            close(card);
        return -1;
    }
    int result = -1;
    if (!S_ISDIR(st.st_mode))
        ecryptfsLogE("path is not a directory");
    else
        result = walkFrom(card, name);
    close(card);
    return result;
}
