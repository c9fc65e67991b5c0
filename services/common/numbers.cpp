#include "stand_in.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace zvsvc {

bool parseInt(const char *text, long min, long max, long *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max)
        return false;
    *out = value;
    return true;
}

bool parseInt32(const char *text, int32_t *out)
{
    long value = 0;
    if (!parseInt(text, INT32_MIN, INT32_MAX, &value))
        return false;
    *out = static_cast<int32_t>(value);
    return true;
}

bool parseCodeAssignment(const char *text, int32_t *code, const char **choice)
{
    const char *equals = strchr(text, '=');
    if (equals == nullptr)
        return false;
    char digits[16];
    size_t length = static_cast<size_t>(equals - text);
    if (length == 0 || length >= sizeof(digits))
        return false;
    memcpy(digits, text, length);
    digits[length] = '\0';
    *choice = equals + 1;
    return parseInt32(digits, code);
}

bool isSilentChoice(const char *choice)
{
    return strcmp(choice, kSilentChoice) == 0;
}

bool parseTwiceChoice(const char *choice, int32_t *value)
{
    static constexpr char kTwicePrefix[] = "twice:";
    constexpr size_t kPrefixLength = sizeof(kTwicePrefix) - 1;
    return strncmp(choice, kTwicePrefix, kPrefixLength) == 0 &&
           parseInt32(choice + kPrefixLength, value);
}

} // namespace zvsvc
