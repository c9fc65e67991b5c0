/* The log's own formatter for the conversions its callers use most. */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <string.h>

namespace zvlog {

/* Formats fmt into out (room bytes, room > 0), cutting where it is full,
 * and returns the length written (NUL not counted), or -1 when fmt holds a
 * conversion other than %d %i %u %x %s %c %% (with no flags, width or
 * precision; length l, ll or z allowed): the caller then formats with
 * vsnprintf from a fresh copy of the arguments. */
long formatCommon(char *out, size_t room, const char *fmt, va_list ap);

/* Append text, or value in decimal, at out + *used, as much as fits before
 * the last byte of room; false when it was cut. */
inline bool putBytes(char *out, size_t room, size_t *used, const char *text, size_t len)
{
    constexpr size_t kShortCopy = 16;
    size_t space = room - 1 - *used;
    bool fits = len <= space;
    if (!fits)
        len = space;
    /* Most pieces are a few bytes: a loop costs less than the call. */
    if (len <= kShortCopy) {
        for (size_t i = 0; i < len; ++i)
            out[*used + i] = text[i];
    } else {
        memcpy(out + *used, text, len);
    }
    *used += len;
    return fits;
}

bool putDecimal(char *out, size_t room, size_t *used, unsigned long long value);

} // namespace zvlog
