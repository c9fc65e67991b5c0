/*
 * The bind mount that puts a user's directory on the card in place of the
 * card's root, in the calling process's mount namespace.
 *
 * The card's root may be writable by others, so the user's directory is
 * opened once below the opened card root without following a link at its
 * name, and both ends of the mount are named through those descriptors: a
 * link or file swapped in after the check moves nothing.
 */
#include <libnamespaces.h>

#include "common/card_properties.h"
#include "common/log.h"
#include "common/process_state.h"
#include "common/syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <memory>

namespace {

constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr size_t kUserTextSize = 12; /* "-2147483648" and its NUL */

void logSkipped(const char *why)
{
    if (namespaceDebug == 1)
        nsLogD("skipping bind-mount:  %s", why);
}

/* The user's directory below the card root: both descriptors, or false
 * with errno. */
bool openEnds(const char *cardPath, const char *directory, int *card, int *source)
{
    *card = ZV_RETRY_EINTR(open(cardPath, kPathFlags));
    if (*card < 0)
        return false;
    /* The name is the card path, a slash and the last component. */
    const char *name = directory + strlen(cardPath) + 1;
    *source = openNoFollow(*card, name, kPathFlags);
    if (*source >= 0)
        return true;
    closePreservingErrno(*card);
    *card = -1;
    return false;
}

int bindThrough(int source, int target)
{
    char from[ZV_PROC_SELF_FD_SIZE];
    char to[ZV_PROC_SELF_FD_SIZE];
    formatProcSelfFd(source, from);
    formatProcSelfFd(target, to);
    return ZV_RETRY_EINTR(mount(from, to, nullptr, MS_BIND, nullptr));
}

} // namespace

int bind_mount_removable_dir(int userId)
{
    /* One reading serves the presence test, the name and the target, so a
     * card path changed meanwhile cannot pair one directory with another
     * target. */
    char cardPath[PROPERTY_VALUE_MAX];
    readCardPath(ZV_CARD_PATH_PROPERTY, cardPath);
    if (cardPath[0] == '\0') {
        logSkipped("sdcard not detected");
        return 1;
    }
    if (dataIsTmpfs() == 1) {
        logSkipped("\"/data\" is tmpfs mounted");
        return 1;
    }
    char user[kUserTextSize];
    snprintf(user, sizeof(user), "%d", userId);
    std::unique_ptr<char, void (*)(void *)> directory(removableUserDirUnder(cardPath, user), free);
    if (!directory) {
        nsLogE("malloc failed");
        return 0;
    }
    int card = -1;
    int source = -1;
    int rc = openEnds(cardPath, directory.get(), &card, &source) ? bindThrough(source, card) : -1;
    int error = errno;
    if (source >= 0)
        close(source);
    if (card >= 0)
        close(card);
    if (rc != 0) {
        if (source >= 0 && card >= 0 && !procSelfResolves())
            nsLogE("%s:%d bind-mount goes through /proc/self/fd, which does not resolve in this "
                   "process: its /proc belongs to another pid namespace",
                   "bind_mount_removable_dir", __LINE__);
        nsLogW("bind-mount failed (%s to %s): %d", directory.get(), cardPath, error);
        errno = error;
        return 0;
    }
    if (namespaceDebug == 1)
        nsLogD("bind-mount successful: %s to %s", directory.get(), cardPath);
    return 1;
}
