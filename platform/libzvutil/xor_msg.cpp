#include <zvutil/zvutil.h>

/* In place: the callers send the returned bytes and build every request in a
 * private buffer of their own. */
char *xorMsg(char *msg, int len, const char *key, int keyLen)
{
    if (msg == nullptr || len <= 0 || key == nullptr || keyLen <= 0)
        return msg;
    for (int i = 0; i < len; ++i)
        msg[i] = static_cast<char>(msg[i] ^ key[i % keyLen]);
    return msg;
}
