#include "common/user_text.h"

#include <stddef.h>

bool userTextValid(const char *user)
{
    if (user == nullptr)
        return false;
    size_t length = 0;
    for (; user[length] != '\0'; ++length) {
        if (length == ZV_USER_TEXT_MAX_DIGITS || user[length] < '0' || user[length] > '9')
            return false;
    }
    return length > 0;
}
