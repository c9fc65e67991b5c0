/*
 * Logging of the service-mediated card encryption: the system buffer, tag
 * "eCryptfsRemovable". The mount command holds the authentication data and
 * is never passed to these; the salt never is either.
 */
#pragma once

#include <android/log.h>

#define REMOVABLE_LOG_TAG "eCryptfsRemovable"
/* Source name carried by the messages that report a place. */
#define REMOVABLE_SOURCE_NAME "external/libnamespaces/src/ecryptfs_removable"

#define removableLog(priority, ...) \
    __android_log_buf_print(LOG_ID_SYSTEM, (priority), REMOVABLE_LOG_TAG, __VA_ARGS__)
#define removableLogD(...) removableLog(ANDROID_LOG_DEBUG, __VA_ARGS__)
#define removableLogI(...) removableLog(ANDROID_LOG_INFO, __VA_ARGS__)
#define removableLogE(...) removableLog(ANDROID_LOG_ERROR, __VA_ARGS__)
/* "%s:%d ..." messages with the source name and a fixed place number. */
#define removableLogAt(place, format, ...) \
    removableLogE("%s:%d" format, REMOVABLE_SOURCE_NAME, (place), ##__VA_ARGS__)

/* The place numbers the salt messages carry. */
enum {
    SALT_PLACE_OPEN = 142,
    SALT_PLACE_STAT = 146,
    SALT_PLACE_SIZE = 150,
    SALT_PLACE_ALLOC = 155,
    SALT_PLACE_READ = 160,
    SALT_PLACE_CREATE = 176,
    SALT_PLACE_NEW_ALLOC = 182,
    SALT_PLACE_CLOSE_RANDOM = 211,
    SALT_PLACE_CLOSE_SALT = 214,
};
