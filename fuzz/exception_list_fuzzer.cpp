/*
 * The exception list parser on arbitrary list contents, as the loader hands
 * them over (the bytes followed by one NUL). Besides memory faults it checks
 * that every name a line carries is in the table afterwards, byte for byte.
 *
 * Seeds: fuzz/corpus/exception_list.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>


#include "seinfoMangling/exception_list.h"

namespace {

/* The rules restated independently: a NUL ends the text, newlines split it,
 * leading spaces go, '#' and empty lines are skipped. */
void checkEveryNameListed(zv_hash_table *table, const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && line[first] != '#' &&
            !lookup_key(table, line.c_str() + first))
            abort();
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0; /* the loader never parses an empty file */
    char *content = static_cast<char *>(malloc(size + 1));
    if (content == nullptr)
        return 0;
    memcpy(content, data, size);
    content[size] = '\0';
    zv_hash_table *table = parseExceptionList(content, size);
    if (table != nullptr)
        checkEveryNameListed(table, data, size);
    free_hash_table(table);
    free(content);
    return 0;
}
