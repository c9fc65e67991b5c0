/*
 * Logging of the encrypted-storage code: the system buffer, tag "eCryptfs".
 * Authentication data and key material are never passed to these.
 */
#pragma once

#include <android/log.h>

#include "common/log.h"

#define ECRYPTFS_LOG_TAG ZV_ECRYPTFS_LOG_TAG
/* Source name carried by the messages that report a place instead of a
 * function. */
#define ECRYPTFS_SOURCE_NAME "external/libnamespaces/src/ecryptfs"

#define ecryptfsLog(priority, ...) \
    __android_log_buf_print(LOG_ID_SYSTEM, (priority), ECRYPTFS_LOG_TAG, __VA_ARGS__)
#define ecryptfsLogI(...) ecryptfsLog(ANDROID_LOG_INFO, __VA_ARGS__)
#define ecryptfsLogW(...) ecryptfsLog(ANDROID_LOG_WARN, __VA_ARGS__)
#define ecryptfsLogE(...) ecryptfsLog(ANDROID_LOG_ERROR, __VA_ARGS__)
