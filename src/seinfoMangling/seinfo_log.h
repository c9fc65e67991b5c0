/*
 * Logging of the seinfo code: the main buffer, tag "Zenvola". Every message
 * starts with "%s:%d", filled with the source name and the message's fixed
 * line number below, so that log readers can match each report by place.
 */
#pragma once

#include <android/log.h>

#define SEINFO_LOG_TAG "Zenvola"
#define SEINFO_SOURCE_NAME "external/libnamespaces/src/seinfoMangling"

/* The place each message reports. */
enum SeinfoMessageLine {
    SEINFO_LINE_OPEN = 68,
    SEINFO_LINE_STAT = 72,
    SEINFO_LINE_ALLOC = 78,
    SEINFO_LINE_READ = 82,
    SEINFO_LINE_CREATE_TABLE = 92,
    SEINFO_LINE_ADD_FAILED = 104,
    SEINFO_LINE_ADDED = 108,
    SEINFO_LINE_CLOSE = 122,
};

#define seinfoLog(priority, line, fmt, ...)                                                  \
    __android_log_print((priority), SEINFO_LOG_TAG, "%s:%d" fmt, SEINFO_SOURCE_NAME, (line), \
                        ##__VA_ARGS__)
#define seinfoLogD(line, fmt, ...) seinfoLog(ANDROID_LOG_DEBUG, line, fmt, ##__VA_ARGS__)
#define seinfoLogE(line, fmt, ...) seinfoLog(ANDROID_LOG_ERROR, line, fmt, ##__VA_ARGS__)
