/* The kernel's key calls, made as raw system calls. */
#include <errno.h>
#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ecryptfs/ecryptfs_internal.h"
#include "ecryptfs/ecryptfs_log.h"

namespace {

constexpr int kKeyringNameLine = 58;

long keyctl2(int command, unsigned long arg2, unsigned long arg3)
{
    return syscall(SYS_keyctl, command, arg2, arg3);
}

long keyctl4(int command, unsigned long arg2, unsigned long arg3, unsigned long arg4)
{
    return syscall(SYS_keyctl, command, arg2, arg3, arg4);
}

} // namespace

key_serial_t ecryptfs_add_key(const char *type, const char *description, const void *payload,
                              size_t length, key_serial_t keyring)
{
    return static_cast<key_serial_t>(
        syscall(SYS_add_key, type, description, payload, length, keyring));
}

long ecryptfs_key_setperm(key_serial_t key, uint32_t permissions)
{
    return keyctl2(KEYCTL_SETPERM, static_cast<unsigned long>(key), permissions);
}

long ecryptfs_key_read(key_serial_t key, void *buffer, size_t length)
{
    return keyctl4(KEYCTL_READ, static_cast<unsigned long>(key),
                   reinterpret_cast<unsigned long>(buffer), length);
}

long ecryptfs_key_update(key_serial_t key, const void *payload, size_t length)
{
    return keyctl4(KEYCTL_UPDATE, static_cast<unsigned long>(key),
                   reinterpret_cast<unsigned long>(payload), length);
}

long ecryptfs_key_unlink(key_serial_t key, key_serial_t keyring)
{
    return keyctl2(KEYCTL_UNLINK, static_cast<unsigned long>(key),
                   static_cast<unsigned long>(keyring));
}

key_serial_t findkey(const char *type, const char *description, key_serial_t destination)
{
    /* A missing name is "not found", not a question for the kernel. */
    if (type == nullptr || description == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<key_serial_t>(
        syscall(SYS_request_key, type, description, nullptr, destination));
}

char *get_keyring_name(const char *user, bool removable)
{
    char *name = nullptr;
    if (user != nullptr)
        name = removable ? ecryptfs_format(ECRYPTFS_KEYRING_REMOVABLE_FMT, user)
                         : ecryptfs_format(ECRYPTFS_KEYRING_FMT, user);
    if (name == nullptr)
        ecryptfsLogE("%s:%d  malloc failed", ECRYPTFS_SOURCE_NAME, kKeyringNameLine);
    return name;
}
