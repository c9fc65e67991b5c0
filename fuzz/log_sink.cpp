/*
 * The fuzzers' own log sink, in place of the log library: formats each
 * message, as the real one does, so that a bad format or argument shows,
 * and drops it.
 */
#include <stdarg.h>
#include <stdio.h>

#include <android/log.h>

namespace {

__attribute__((format(printf, 1, 0))) int formatAndDrop(const char *fmt, va_list ap)
{
    char line[1024];
    return vsnprintf(line, sizeof(line), fmt, ap);
}

} // namespace

extern "C" int __android_log_print(int, const char *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = formatAndDrop(fmt, ap);
    va_end(ap);
    return n;
}

extern "C" int __android_log_buf_print(int, int, const char *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = formatAndDrop(fmt, ap);
    va_end(ap);
    return n;
}
