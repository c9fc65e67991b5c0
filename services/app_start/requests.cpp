#include "app_start.h"

#include <string.h>

#include "stand_in.h"

namespace zvapp {
namespace {

constexpr const char kWordSeparators[] = " \t\r";
constexpr const char kNone[] = "-";
constexpr char kComment = '#';

struct NamedKind {
    const char *word;
    Request::Kind kind;
};
constexpr NamedKind kKinds[] = {
    {"start", Request::Kind::Start},
    {"bare", Request::Kind::Bare},
    {"stop", Request::Kind::Stop},
    {"wait", Request::Kind::Wait},
};

const char *orNone(const char *word)
{
    return strcmp(word, kNone) == 0 ? nullptr : word;
}

bool fail(const char **complaint, const char *why)
{
    *complaint = why;
    return false;
}

} // namespace

bool parseRequest(char *line, Request *request, const char **complaint)
{
    std::vector<char *> words;
    char *saved = nullptr;
    for (char *word = strtok_r(line, kWordSeparators, &saved); word != nullptr;
         word = strtok_r(nullptr, kWordSeparators, &saved))
        words.push_back(word);
    *request = Request();
    if (words.empty() || words[0][0] == kComment)
        return true;
    const NamedKind *named = nullptr;
    for (const NamedKind &entry : kKinds) {
        if (strcmp(words[0], entry.word) == 0)
            named = &entry;
    }
    if (named == nullptr)
        return fail(complaint, "unknown-request");
    request->kind = named->kind;
    long number = 0;
    switch (request->kind) {
    case Request::Kind::Wait:
        return words.size() == 1 || fail(complaint, "bad-wait");
    case Request::Kind::Stop:
        if (words.size() != 2 || !zvsvc::parseInt(words[1], 2, INT32_MAX, &number))
            return fail(complaint, "bad-pid");
        request->target = static_cast<pid_t>(number);
        return true;
    default:
        break;
    }
    /* start|bare UID SEINFO PKG PROGRAM [ARG...] */
    constexpr size_t kProgramWord = 4;
    if (words.size() <= kProgramWord)
        return fail(complaint, "missing-program");
    if (!zvsvc::parseInt(words[1], 0, INT32_MAX, &number))
        return fail(complaint, "bad-uid");
    request->uid = static_cast<int>(number);
    request->seinfo = orNone(words[2]);
    request->packageName = orNone(words[3]);
    request->argv.assign(words.begin() + kProgramWord, words.end());
    request->argv.push_back(nullptr);
    return true;
}

} // namespace zvapp
