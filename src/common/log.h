/*
 * Log helpers, one per tag: each message is one call with its full text.
 * Messages that start with "%s:%d" get the reporting name and __LINE__ from
 * the caller.
 */
#pragma once

#include <android/log.h>

/* The namespace code, the service channels and the networking code. */
#define ZV_NS_LOG_TAG "ZenvolaNs"
/* The storage helper channel. */
#define ZV_HELPER_LOG_TAG "EcryptfsHelper"
/* The encrypted storage, and the tmpfs test it shares with the bind mount
 * (system buffer). */
#define ZV_ECRYPTFS_LOG_TAG "eCryptfs"

#define nsLog(priority, ...) __android_log_print((priority), ZV_NS_LOG_TAG, __VA_ARGS__)
#define nsLogD(...) nsLog(ANDROID_LOG_DEBUG, __VA_ARGS__)
#define nsLogI(...) nsLog(ANDROID_LOG_INFO, __VA_ARGS__)
#define nsLogW(...) nsLog(ANDROID_LOG_WARN, __VA_ARGS__)
#define nsLogE(...) nsLog(ANDROID_LOG_ERROR, __VA_ARGS__)

/* For code shared by channels of different tags: the tag is a value. */
#define tagLog(tag, priority, ...) __android_log_print((priority), (tag), __VA_ARGS__)
