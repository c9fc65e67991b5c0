/*
 * The salt reader and the salt name formats on arbitrary input.
 *
 * The first byte chooses what the rest is:
 *   even: the contents of a salt file, read back through an anonymous file
 *         by the real reader; it must accept exactly the 32-byte files, and
 *         then hand back those very bytes;
 *   odd:  a USER_SALT_FILE format (up to the first NUL) and, after it, the
 *         user id's four bytes; whatever the validator lets through is then
 *         used as a printf format, so a bad admission shows as a memory
 *         fault. An accepted name must hold the user id's text.
 *
 * Seeds: fuzz/corpus/salt_reader.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>


#include "ecryptfs_removable/removable_internal.h"

namespace {

void readAsSaltFile(const uint8_t *data, size_t size)
{
    int fd = memfd_create("salt", MFD_CLOEXEC);
    if (fd < 0)
        return;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return;
    }
    lseek(fd, 0, SEEK_SET);
    unsigned char salt[REMOVABLE_SALT_BYTES];
    bool accepted = readSaltFrom(fd, "fuzz", salt);
    close(fd);
    if (accepted != (size == REMOVABLE_SALT_BYTES))
        abort();
    if (accepted && memcmp(salt, data, REMOVABLE_SALT_BYTES) != 0)
        abort();
}

void formatAsSaltName(const uint8_t *data, size_t size)
{
    size_t formatLength = strnlen(reinterpret_cast<const char *>(data), size);
    std::string format(reinterpret_cast<const char *>(data), formatLength);
    int32_t userId = 0;
    if (size >= formatLength + 1 + sizeof(userId))
        memcpy(&userId, data + formatLength + 1, sizeof(userId));
    char name[REMOVABLE_SALT_NAME_SIZE];
    if (!formatSaltName(format.c_str(), userId, name))
        return;
    if (!saltNameFormatValid(format.c_str()) || strlen(name) >= sizeof(name) ||
        strstr(name, std::to_string(userId).c_str()) == nullptr)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if ((data[0] & 1) == 0)
        readAsSaltFile(data + 1, size - 1);
    else
        formatAsSaltName(data + 1, size - 1);
    return 0;
}
