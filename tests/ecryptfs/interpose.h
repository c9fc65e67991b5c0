/*
 * Interposed system entry points of the storage tests. The library calls
 * libc's mount, umount2, syscall, write, writev, renameat, linkat, mkdir and
 * mkdirat directly; this test program defines them, so the library's calls
 * land here first (mkdir is exported too, for the platform library's
 * calls).
 *
 * The same entry points, and fsync, open, openat, fchmod and fchown, ask
 * the fault layer (fault_layer.h) first.
 *
 * mount of the eCryptfs types (missing from the build machine's kernel) is
 * recorded and answered 0 without mounting; every other mount, and every
 * unmount of something not faked, goes to the real call. The failure
 * switches are off by default, so nothing else in the program is affected.
 */
#pragma once

#include <string>
#include <vector>

namespace ecrtest {

struct MountCall {
    std::string source;
    std::string target;
    std::string type;
    unsigned long flags;
    std::string data;
    /* As the library passed them; source and target above are the
     * directories they name ("/proc/self/fd/N" resolved). */
    std::string rawSource;
    std::string rawTarget;
};
struct UnmountCall {
    std::string target;
    int flags;
};
struct SetPermCall {
    long key;
    unsigned long permissions;
    long result;
};

/* Forgets the recorded calls and disarms every switch; faked mounts stay
 * until forgetFakedMounts. */
void resetInterposer();
void forgetFakedMounts();
const std::vector<MountCall> &mountCalls();
const std::vector<UnmountCall> &unmountCalls();
const std::vector<SetPermCall> &setPermCalls();
/* add_key, request_key and keyctl calls since the reset. */
int keyCallCount();

/* The n-th (1-based) call from now fails; 0 disarms. Writes count only
 * when they go to a file under /data/system/users. */
void failNthKeyCall(int n);
void failNthPayloadWrite(int n);
void failRename(bool on);
void failLink(bool on);
/* renameat2 answers ENOSYS, as on a kernel without it. */
void withoutRenameat2(bool on);
/* Every fsync of a file, or of a directory, under /data/system/users fails
 * with EIO. */
void failFsyncOfFile(bool on);
void failFsyncOfDirectory(bool on);
/* Right before the next eCryptfs mount on path, path is renamed to path + ".real"
 * and a link to target put in its place (once). */
void swapForLinkBeforeNextMount(const std::string &path, const std::string &target);
/* Right after the next mkdir or mkdirat that makes path (however it is
 * named: relative to a descriptor, through /proc/self/fd/N), the new
 * directory is renamed to path + ".moved" and a link to target put in its
 * place (once): the moment a by-name preparation would chmod and chown. */
void swapForLinkAfterNextMkdir(const std::string &path, const std::string &target);
/* Whether that swap has happened since it was armed. */
bool swappedAfterMkdir();
/* Whether an armed switch fired. */
bool injectedFailure();

} // namespace ecrtest
