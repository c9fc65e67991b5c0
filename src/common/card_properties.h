/*
 * The removable storage as the platform describes it in its properties:
 * whether a card is there, whether /data is a tmpfs, and the name of a
 * user's directory on the card. Shared by the bind mount (namespaces), the
 * direct card encryption (ecryptfs) and the service-mediated one
 * (ecryptfs_removable); every call reads the properties afresh.
 */
#pragma once

#include <cutils/properties.h>

#include "common/user_text.h"

#define ZV_CARD_PATH_PROPERTY "sys.sdcard.path"
#define ZV_INTERNAL_CARD_PATH_PROPERTY "sys.sdcard.internalPath"
#define ZV_SERIAL_NUMBER_PROPERTY "ro.serialno"
#define ZV_DEFAULT_SERIAL_NUMBER "fefefefe"
/* Card path, serial number, user id. */
#define ZV_REMOVABLE_USER_DIR_FMT "%s/_zv_%s_%s"
/* Where a tmpfs /data is looked for. */
#define ZV_DATA_DIR "/data"

/* 1 when "sys.sdcard.path" has a value, else 0. */
int removableStoragePresent(void);
/* The same for the operations that work on the card: 0 also when the
 * serial number holds a "/" (logged, error, system buffer, storage tag). */
int removableStorageUsable(void);

/* The value of a card path property (empty when unset) into value; empty
 * too when the serial number holds a "/" (logged as above), so that every
 * name on the card is then refused as for a missing card. */
void readCardPath(const char *property, char value[PROPERTY_VALUE_MAX]);

/* "<card path>/_zv_<serial>_<user>" for a card path already read, newly
 * allocated; null when the card path is empty, the user text is not 1 to
 * 10 digits, the serial number holds a "/" (logged) or the text cannot be
 * made. */
char *removableUserDirUnder(const char *cardPath, const char *user);
/* The same, reading the card path from property first. */
char *removableUserDirOf(const char *property, const char *user);

/* 1 when statfs reports a tmpfs at /data ("\"/data\" is tmpfs mounted"
 * logged, info), 0 otherwise ("statfs() call failed: %s" logged, error,
 * when statfs fails); both on the system buffer with the storage tag. */
int dataIsTmpfs(void);
