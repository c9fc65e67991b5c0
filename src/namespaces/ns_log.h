/*
 * Logging of the namespace code and the service channels: the main buffer,
 * tag "ZenvolaNs". Messages that start with "%s:%d" get the reporting name
 * and __LINE__ from the caller, so each message stays one call with its text.
 */
#pragma once

#include <android/log.h>

#define ZV_NS_LOG_TAG "ZenvolaNs"

#define nsLog(priority, ...) __android_log_print((priority), ZV_NS_LOG_TAG, __VA_ARGS__)
#define nsLogD(...) nsLog(ANDROID_LOG_DEBUG, __VA_ARGS__)
#define nsLogI(...) nsLog(ANDROID_LOG_INFO, __VA_ARGS__)
#define nsLogW(...) nsLog(ANDROID_LOG_WARN, __VA_ARGS__)
#define nsLogE(...) nsLog(ANDROID_LOG_ERROR, __VA_ARGS__)
