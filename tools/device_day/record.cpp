/*
 * The services' shared record (one line per request, event and reply, in
 * arrival order): what the namespace, create and init services were sent.
 */
#include "day.h"

namespace zvday {

std::vector<std::string> recordLines(const Day &day, const std::string &prefix)
{
    std::vector<std::string> lines;
    std::string text;
    readFile(day.recordPath, &text);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, prefix.size(), prefix) == 0)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool recordHas(const Day &day, std::initializer_list<std::string> parts)
{
    for (const std::string &line : recordLines(day)) {
        bool all = true;
        for (const std::string &part : parts)
            all = all && line.find(part) != std::string::npos;
        if (all)
            return true;
    }
    return false;
}

} // namespace zvday
