/* The salt's names: the two writable formats and what is accepted of them. */
#include <libnamespaces.h>

#include "ecryptfs_removable/removable_internal.h"

#include <stdio.h>
#include <string.h>

namespace {

char saltDirFormat[] = REMOVABLE_SALT_DIR_DEFAULT;
char saltFileFormat[] = REMOVABLE_SALT_FILE_DEFAULT;

} // namespace

char *USER_SALT_DIR = saltDirFormat;
char *USER_SALT_FILE = saltFileFormat;
const int SALT_LENGTH = REMOVABLE_SALT_BYTES;

bool removableUserIdValid(int userId)
{
    return userId >= 0 && userId <= REMOVABLE_USER_ID_MAX;
}

bool saltNameFormatValid(const char *format)
{
    if (format == nullptr)
        return false;
    int conversions = 0;
    for (const char *percent = strchr(format, '%'); percent != nullptr;
         percent = strchr(percent + 2, '%')) {
        /* Anything but a bare %d would read an argument that is not there. */
        if (percent[1] != 'd' || ++conversions > 1)
            return false;
    }
    return conversions == 1;
}

bool formatSaltName(const char *format, int userId, char *out)
{
    out[0] = '\0';
    if (!saltNameFormatValid(format))
        return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int length = snprintf(out, REMOVABLE_SALT_NAME_SIZE, format, userId);
#pragma GCC diagnostic pop
    /* A cut name would be another file. */
    if (length < 0 || static_cast<size_t>(length) >= REMOVABLE_SALT_NAME_SIZE) {
        out[0] = '\0';
        return false;
    }
    return true;
}
