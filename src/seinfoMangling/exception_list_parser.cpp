#include "seinfoMangling/exception_list.h"

#include <string.h>

#include "seinfoMangling/seinfo_log.h"

namespace {

constexpr char kLineDelimiter[] = "\n";
constexpr char kCommentMark = '#';

unsigned int countNewlines(const char *content, size_t size)
{
    unsigned int count = 0;
    for (const char *p = content; (p = static_cast<const char *>(memchr(p, '\n', size - (p - content)))) != nullptr; ++p)
        ++count;
    return count;
}

/* Only the space character counts: a tab starts the name. */
char *skipSpaces(char *line)
{
    while (*line == ' ')
        ++line;
    return line;
}

} // namespace

zv_hash_table *parseExceptionList(char *content, size_t size)
{
    zv_hash_table *table = create_hash_table(countNewlines(content, size));
    if (table == nullptr) {
        seinfoLogE(SEINFO_LINE_CREATE_TABLE, " Could not create app exception list hash table.\n");
        return nullptr;
    }
    char *state = nullptr;
    for (char *line = strtok_r(content, kLineDelimiter, &state); line != nullptr;
         line = strtok_r(nullptr, kLineDelimiter, &state)) {
        char *name = skipSpaces(line);
        if (*name == '\0' || *name == kCommentMark)
            continue;
        if (add_key(table, name, nullptr, 0))
            seinfoLogD(SEINFO_LINE_ADDED, " Added %s to app exception list.\n", name);
        else
            seinfoLogE(SEINFO_LINE_ADD_FAILED, " Could not add %s to app exception list.\n", name);
    }
    return table;
}
