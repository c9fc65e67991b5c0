#include "demo_support.h"

#include <stdio.h>
#include <stdlib.h>

namespace zvdemo {
namespace {

struct Line {
    char priority;
    pid_t pid;
    std::string tag;
    std::string text;
};

/* "<buffer> <P> <pid> <tag>: <text>" */
bool parse(const std::string &raw, Line *line)
{
    size_t bufferEnd = raw.find(' ');
    if (bufferEnd == std::string::npos || bufferEnd + 3 >= raw.size())
        return false;
    size_t pidEnd = raw.find(' ', bufferEnd + 3);
    size_t tagEnd = raw.find(": ", pidEnd == std::string::npos ? raw.size() : pidEnd);
    if (pidEnd == std::string::npos || tagEnd == std::string::npos)
        return false;
    line->priority = raw[bufferEnd + 1];
    line->pid = static_cast<pid_t>(atoi(raw.substr(bufferEnd + 3, pidEnd - bufferEnd - 3).c_str()));
    line->tag = raw.substr(pidEnd + 1, tagEnd - pidEnd - 1);
    line->text = raw.substr(tagEnd + 2);
    return true;
}

std::vector<Line> linesOf(const std::string &logPath, pid_t pid)
{
    std::vector<Line> lines;
    for (const std::string &raw : readLines(logPath)) {
        Line line;
        if (parse(raw, &line) && line.pid == pid)
            lines.push_back(line);
    }
    return lines;
}

} // namespace

void printLogOf(const std::string &logPath, pid_t pid, const std::string &tag)
{
    int shown = 0;
    for (const Line &line : linesOf(logPath, pid)) {
        if (line.tag != tag)
            continue;
        printf("    %c %s\n", line.priority, line.text.c_str());
        ++shown;
    }
    if (shown == 0)
        printf("    (nothing logged)\n");
}

bool logHas(const std::string &logPath, pid_t pid, const std::string &text)
{
    for (const Line &line : linesOf(logPath, pid)) {
        if (line.text == text)
            return true;
    }
    return false;
}

} // namespace zvdemo
