/* Logging of the space flags: the main buffer, tag "ZenvolaXML", errors only. */
#pragma once

#include <android/log.h>

#define SPACE_FLAGS_LOG_TAG "ZenvolaXML"

#define spaceFlagsLogE(...) __android_log_print(ANDROID_LOG_ERROR, SPACE_FLAGS_LOG_TAG, __VA_ARGS__)
