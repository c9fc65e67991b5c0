/*
 * Host stand-in for the device's log library: the three print calls the
 * library uses, with the device's priority numbers and buffer ids.
 *
 * Each message becomes one line, written with a single write(2):
 *     <buffer> <P> <pid> <tag>: <text>\n
 * where <buffer> is main, radio, events, system or crash (an unknown id is
 * written as main) and <P> is one of V D I W E F: priorities below verbose
 * count as V, those above fatal as F. Line breaks at the end of the text are
 * dropped and any other line break in the text or tag becomes a space, so a
 * record is always one line. A line longer than 4096 bytes (newline
 * included) is cut there.
 *
 * The sink is the file named by ZV_LOG_FILE (opened O_APPEND, created with
 * mode 0600), or stderr when it is unset or cannot be opened. The sink and
 * ZV_LOG_LEVEL are read once, at the first message of the process (again
 * at zv_log_reload_settings, below); a child made by fork keeps its
 * parent's sink and writes its own pid. Messages below ZV_LOG_LEVEL (a
 * number 2..8 or one of V D I W E F S, upper or lower case; anything else,
 * and the default, lets everything through; S drops everything) are dropped
 * before they are formatted.
 *
 * Each call returns the bytes written, 0 for a dropped message, or a
 * negative errno value when the write failed.
 */
#pragma once

#include <stdarg.h>

/* Marks the functions that leave liblog.so (built with hidden visibility). */
#define ZV_LOG_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT = 1,
    ANDROID_LOG_VERBOSE = 2,
    ANDROID_LOG_DEBUG = 3,
    ANDROID_LOG_INFO = 4,
    ANDROID_LOG_WARN = 5,
    ANDROID_LOG_ERROR = 6,
    ANDROID_LOG_FATAL = 7,
    ANDROID_LOG_SILENT = 8,
} android_LogPriority;

typedef enum log_id {
    LOG_ID_MAIN = 0,
    LOG_ID_RADIO = 1,
    LOG_ID_EVENTS = 2,
    LOG_ID_SYSTEM = 3,
    LOG_ID_CRASH = 4,
} log_id_t;

ZV_LOG_API int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
ZV_LOG_API int __android_log_buf_print(int bufID, int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
ZV_LOG_API int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

/* Not of the device's log library: reads ZV_LOG_FILE and ZV_LOG_LEVEL
 * again and opens the sink at once, for a test or a program that changes
 * them after its first message, or that wants the sink open before it
 * counts its descriptors. The earlier sink is closed, so no other thread
 * may be logging meanwhile. Returns 0, or a negative errno value when the
 * named file cannot be opened (stderr serves then). */
ZV_LOG_API int zv_log_reload_settings(void);

#ifdef __cplusplus
}
#endif
