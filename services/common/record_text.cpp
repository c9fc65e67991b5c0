#include "stand_in.h"

#include <stdio.h>

namespace zvsvc {

/* Printable bytes as they are; spaces, backslashes and everything else as
 * \xNN, so that a record line splits into its words at spaces. */
std::string escapedBytes(const uint8_t *bytes, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = bytes[i];
        if (c >= 0x21 && c <= 0x7e && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

std::string hexBytes(const uint8_t *bytes, size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xf];
    }
    return out;
}

} // namespace zvsvc
