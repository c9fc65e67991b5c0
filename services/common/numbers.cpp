#include "stand_in.h"

#include <errno.h>
#include <stdlib.h>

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

} // namespace zvsvc
