#include "format.h"

#include <string.h>

namespace zvlog {
namespace {

enum class Length { Int, Long, LongLong, Size };

bool putNumber(char *out, size_t room, size_t *used, unsigned long long value, unsigned base,
               bool negative)
{
    static const char kDigitPairs[] = "00010203040506070809101112131415161718192021222324"
                                      "25262728293031323334353637383940414243444546474849"
                                      "50515253545556575859606162636465666768697071727374"
                                      "75767778798081828384858687888990919293949596979899";
    char digits[24];
    char *end = digits + sizeof(digits);
    char *p = end;
    if (base == 10) {
        while (value >= 100) {
            unsigned pair = static_cast<unsigned>(value % 100) * 2;
            value /= 100;
            *--p = kDigitPairs[pair + 1];
            *--p = kDigitPairs[pair];
        }
        if (value >= 10) {
            *--p = kDigitPairs[value * 2 + 1];
            *--p = kDigitPairs[value * 2];
        } else {
            *--p = static_cast<char>('0' + value);
        }
    } else {
        do {
            *--p = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
    }
    if (negative)
        *--p = '-';
    return putBytes(out, room, used, p, static_cast<size_t>(end - p));
}

/* Through a pointer: a va_list handed on by value is not advanced on
 * every target. */
unsigned long long unsignedArgument(Length length, va_list *ap)
{
    switch (length) {
    case Length::Long:
        return va_arg(*ap, unsigned long);
    case Length::LongLong:
        return va_arg(*ap, unsigned long long);
    case Length::Size:
        return va_arg(*ap, size_t);
    default:
        return va_arg(*ap, unsigned int);
    }
}

long long signedArgument(Length length, va_list *ap)
{
    switch (length) {
    case Length::Long:
        return va_arg(*ap, long);
    case Length::LongLong:
        return va_arg(*ap, long long);
    case Length::Size:
        return static_cast<long long>(va_arg(*ap, size_t));
    default:
        return va_arg(*ap, int);
    }
}

long formatInto(char *out, size_t room, const char *fmt, va_list *ap)
{
    size_t used = 0;
    bool roomLeft = true;
    for (const char *p = fmt; *p != '\0' && roomLeft;) {
        if (*p != '%') {
            if (used + 1 == room)
                break;
            out[used++] = *p++;
            continue;
        }
        ++p;
        Length length = Length::Int;
        if (*p == 'l') {
            ++p;
            length = Length::Long;
            if (*p == 'l') {
                ++p;
                length = Length::LongLong;
            }
        } else if (*p == 'z') {
            ++p;
            length = Length::Size;
        }
        switch (*p++) {
        case 'd':
        case 'i': {
            long long value = signedArgument(length, ap);
            unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                     : static_cast<unsigned long long>(value);
            roomLeft = putNumber(out, room, &used, magnitude, 10, value < 0);
            break;
        }
        case 'u':
            roomLeft = putNumber(out, room, &used, unsignedArgument(length, ap), 10, false);
            break;
        case 'x':
            roomLeft = putNumber(out, room, &used, unsignedArgument(length, ap), 16, false);
            break;
        case 's': {
            if (length != Length::Int)
                return -1;
            const char *text = va_arg(*ap, const char *);
            if (text == nullptr)
                text = "(null)";
            roomLeft = putBytes(out, room, &used, text, strlen(text));
            break;
        }
        case 'c': {
            if (length != Length::Int)
                return -1;
            char c = static_cast<char>(va_arg(*ap, int));
            roomLeft = putBytes(out, room, &used, &c, 1);
            break;
        }
        case '%':
            if (length != Length::Int)
                return -1;
            roomLeft = putBytes(out, room, &used, "%", 1);
            break;
        default:
            return -1;
        }
    }
    out[used] = '\0';
    return static_cast<long>(used);
}

} // namespace

bool putDecimal(char *out, size_t room, size_t *used, unsigned long long value)
{
    return putNumber(out, room, used, value, 10, false);
}

long formatCommon(char *out, size_t room, const char *fmt, va_list ap)
{
    va_list args;
    va_copy(args, ap);
    long result = formatInto(out, room, fmt, &args);
    va_end(args);
    return result;
}

} // namespace zvlog
