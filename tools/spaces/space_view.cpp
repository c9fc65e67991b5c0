/*
 * Decides from /proc whether a pid is a space's init, and renders arbitrary bytes as JSON or table
 * text. readInitFacts gathers its observations in a fixed order and stops early when the process
 * is gone, unreadable or a zombie, leaving the later facts at their defaults. classifyInit then
 * judges those facts without any system call, so its tests must run in the same order. Both text
 * writers rely on sequenceLength to split their input into valid UTF-8 sequences and stray bytes.
 * No state is kept between calls.
 */
#include "space_view.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zvspaces {
namespace {

constexpr const char kInitName[] = "/system/bin/namespaceInit";
constexpr long kNamespaceInitPid = 1;
// The status file is read with a single read, so a field beyond the first 4095 bytes would count
// as absent.
constexpr size_t kStatusMax = 4096;
constexpr size_t kCommandLineMax = 256;
// The leading newline ties the match to the start of a line, so the same letters inside another
// field's value are not taken for the field.
constexpr const char kStateField[] = "\nState:";
constexpr const char kNsPidField[] = "\nNSpid:";

/* Reads up to size - 1 bytes of a file below dirFd; -1 with errno. */
ssize_t readBelow(int dirFd, const char *name, char *buffer, size_t size)
{
    int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    ssize_t got = read(fd, buffer, size - 1);
    // close may overwrite errno, and callers are promised the one from read.
    int saved = errno;
    close(fd);
    errno = saved;
    if (got >= 0)
        buffer[got] = '\0';
    return got;
}

/* The first character of the State field, '\0' when there is none. */
char stateLetter(const char *status)
{
    const char *field = strstr(status, kStateField);
    if (field == nullptr)
        return '\0';
    const char *p = field + strlen(kStateField);
    while (*p == ' ' || *p == '\t')
        ++p;
    return *p;
}

/* The last number of the NSpid line. */
bool lastNsPid(const char *status, long *pid)
{
    const char *field = strstr(status, kNsPidField);
    if (field == nullptr)
        return false;
    const char *p = field + strlen(kNsPidField);
    const char *end = strchr(p, '\n');
    if (end == nullptr)
        end = p + strlen(p);
    bool found = false;
    // Each number overwrites the one before: "NSpid:\t4711\t1" gives 4711, then 1, and 1 stays.
    // With no number at all, *pid is left untouched.
    while (p < end) {
        char *next = nullptr;
        long value = strtol(p, &next, 10);
        if (next == p)
            break;
        *pid = value;
        found = true;
        p = next;
    }
    return found;
}

/* Length of the valid UTF-8 sequence at s (n bytes left), 0 when the byte
 * starts none: overlong forms, surrogates and values above U+10FFFF are
 * not valid. */
size_t sequenceLength(const unsigned char *s, size_t n)
{
    // Reads s[0] unchecked, so n must be at least 1; the loops of both callers ensure it.
    unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    size_t length;
    // Bounds for the second byte, narrowed below for four lead bytes: e0 80 would begin an
    // overlong form, ed a0 a surrogate, f0 80 an overlong form and f4 90 a value above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0)
            low = 0xa0;
        else if (c == 0xed)
            high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0)
            low = 0x90;
        else if (c == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end of the text is rejected without
    // reading past it.
    if (n < length || s[1] < low || s[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if (s[i] < 0x80 || s[i] > 0xbf)
            return 0;
    }
    return length;
}

/* prefix and value in lowercase hex, digits wide. */
std::string escaped(const char *prefix, unsigned value, int digits)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out = prefix;
    // Takes the highest digit first: value 0x0a with 4 digits uses shifts 12, 8, 4 and 0 and gives
    // 000a.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kDigits[(value >> shift) & 0xf];
    return out;
}

/* U+0080 to U+009F: controls, shown escaped in the table. */
bool isC1Control(const unsigned char *s, size_t length)
{
    return length == 2 && s[0] == 0xc2 && s[1] < 0xa0;
}

} // namespace

const char *stateName(InitState state)
{
    switch (state) {
    case InitState::Live:
        return "live";
    case InitState::Dead:
        return "dead";
    case InitState::NotInit:
        return "not-init";
    default:
        return "unknown";
    }
}

InitState classifyInit(const InitFacts &facts)
{
    if (!facts.exists)
        return InitState::Dead;
    if (!facts.readable)
        return InitState::Unknown;
    // Must come before the name test: a zombie's command line is never read, so nameMatches is
    // false and it would pass for NotInit.
    if (facts.zombie)
        return InitState::Dead;
    if (!facts.nameMatches)
        return InitState::NotInit;
    if (facts.hasNsPid)
        return facts.innermostPid == kNamespaceInitPid ? InitState::Live : InitState::NotInit;
    /* Kernels before 4.1 have no NSpid: another pid namespace than ours. */
    if (!facts.pidNamespaceKnown)
        return InitState::Unknown;
    return facts.otherPidNamespace ? InitState::Live : InitState::NotInit;
}

InitFacts readInitFacts(int procFd, pid_t pid, unsigned long toolPidNamespace)
{
    // A pid of 0 or below counts as no process, because kill would address process groups with it.
    InitFacts facts;
    /* Only "no such process" proves it gone: a hidden /proc entry does not. */
    facts.exists = pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH);
    if (!facts.exists)
        return facts;
    char name[32];
    snprintf(name, sizeof(name), "%d", pid);
    int dirFd = openat(procFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char status[kStatusMax];
    char commandLine[kCommandLineMax];
    struct stat pidNamespace;
    // When the directory cannot be opened, the short circuit leaves status unread and the letter
    // below becomes '\0'.
    bool gotAll = dirFd >= 0 && readBelow(dirFd, "status", status, sizeof(status)) >= 0;
    char letter = gotAll ? stateLetter(status) : '\0';
    /* A zombie has neither command line nor namespaces any more. */
    facts.zombie = letter == 'Z' || letter == 'X';
    ssize_t commandLength = -1;
    if (gotAll && !facts.zombie) {
        commandLength = readBelow(dirFd, "cmdline", commandLine, sizeof(commandLine));
        gotAll = commandLength >= 0;
        /* Needs more than the status does (ptrace access): the system user
         * may not examine root's processes. */
        facts.pidNamespaceKnown = gotAll && toolPidNamespace != 0 &&
                                  fstatat(dirFd, "ns/pid", &pidNamespace, 0) == 0;
    }
    if (dirFd >= 0)
        close(dirFd);
    // Asking kill again separates the two cases: ESRCH now leads to Dead, anything else to
    // Unknown.
    if (!gotAll) {
        /* Gone meanwhile, or not ours to read. */
        facts.exists = kill(pid, 0) == 0 || errno != ESRCH;
        return facts;
    }
    facts.readable = true;
    if (facts.zombie)
        return facts;
    // commandLength is not negative here, so the cast is sound. An empty command line reads as 0
    // bytes and simply does not match.
    facts.nameMatches = static_cast<size_t>(commandLength) >= strlen(kInitName) &&
                        strncmp(commandLine, kInitName, strlen(kInitName)) == 0;
    facts.hasNsPid = lastNsPid(status, &facts.innermostPid);
    // pidNamespace is filled in only when fstatat succeeded, so pidNamespaceKnown has to be tested
    // first.
    facts.otherPidNamespace = facts.pidNamespaceKnown && pidNamespace.st_ino != toolPidNamespace;
    return facts;
}

std::string jsonString(const std::string &text)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text.data());
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        size_t length = sequenceLength(bytes + i, text.size() - i);
        unsigned char c = bytes[i];
        if (length == 0) {
            out += escaped("\\udc", c, 2);
            length = 1;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (length == 1 && (c < 0x20 || c == 0x7f)) {
            out += escaped("\\u", c, 4);
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

std::string tableWord(const std::string &text)
{
    if (text.empty())
        return "-";
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text.data());
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t length = sequenceLength(bytes + i, text.size() - i);
        // The backslash is escaped too, so that a literal \x20 in the text, shown as \x5cx20,
        // differs from an escaped space.
        bool plainAscii = length == 1 && bytes[i] > 0x20 && bytes[i] < 0x7f && bytes[i] != '\\';
        if (plainAscii || (length > 1 && !isC1Control(bytes + i, length))) {
            out.append(text, i, length);
        } else {
            if (length == 0)
                length = 1;
            // A C1 control is escaped bytewise, not as a code point: U+0085 appears as \xc2\x85.
            for (size_t k = 0; k < length; ++k)
                out += escaped("\\x", bytes[i + k], 2);
        }
        i += length;
    }
    return out;
}

} // namespace zvspaces
