#include "common/card_properties.h"

#include "common/log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>

namespace {

constexpr long kTmpfsMagic = 0x01021994;

/* The serial number becomes a part of a name on the card: one that holds a
 * "/" would lead out of the card's root, so the card is then left alone as
 * if it were missing. */
bool readSerialNumber(char serial[PROPERTY_VALUE_MAX])
{
    property_get(ZV_SERIAL_NUMBER_PROPERTY, serial, ZV_DEFAULT_SERIAL_NUMBER);
    if (strchr(serial, '/') == nullptr)
        return true;
    __android_log_buf_print(LOG_ID_SYSTEM, ANDROID_LOG_ERROR, ZV_ECRYPTFS_LOG_TAG,
                            "serial number %s holds a \"/\": removable storage left alone",
                            serial);
    return false;
}

} // namespace

int removableStoragePresent(void)
{
    char cardPath[PROPERTY_VALUE_MAX];
    property_get(ZV_CARD_PATH_PROPERTY, cardPath, "");
    return cardPath[0] != '\0' ? 1 : 0;
}

int removableStorageUsable(void)
{
    char cardPath[PROPERTY_VALUE_MAX];
    readCardPath(ZV_CARD_PATH_PROPERTY, cardPath);
    return cardPath[0] != '\0' ? 1 : 0;
}

void readCardPath(const char *property, char value[PROPERTY_VALUE_MAX])
{
    property_get(property, value, "");
    char serial[PROPERTY_VALUE_MAX];
    if (value[0] != '\0' && !readSerialNumber(serial))
        value[0] = '\0';
}

char *removableUserDirUnder(const char *cardPath, const char *user)
{
    if (cardPath == nullptr || cardPath[0] == '\0' || !userTextValid(user))
        return nullptr;
    /* Read again: the name is built from this reading. */
    char serial[PROPERTY_VALUE_MAX];
    if (!readSerialNumber(serial))
        return nullptr;
    char *name = nullptr;
    if (asprintf(&name, ZV_REMOVABLE_USER_DIR_FMT, cardPath, serial, user) < 0)
        return nullptr;
    return name;
}

char *removableUserDirOf(const char *property, const char *user)
{
    char cardPath[PROPERTY_VALUE_MAX];
    readCardPath(property, cardPath);
    return removableUserDirUnder(cardPath, user);
}

int dataIsTmpfs(void)
{
    struct statfs fs;
    if (statfs(ZV_DATA_DIR, &fs) != 0) {
        __android_log_buf_print(LOG_ID_SYSTEM, ANDROID_LOG_ERROR, ZV_ECRYPTFS_LOG_TAG,
                                "statfs() call failed: %s", strerror(errno));
        return 0;
    }
    if (static_cast<long>(fs.f_type) != kTmpfsMagic)
        return 0;
    __android_log_buf_print(LOG_ID_SYSTEM, ANDROID_LOG_INFO, ZV_ECRYPTFS_LOG_TAG,
                            "\"/data\" is tmpfs mounted");
    return 1;
}
