/*
 * What the kernel says, read from /proc: mount tables, namespace inodes,
 * processes, keys. Nothing here asks the library or the services.
 */
#include "day.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <zv_service_launcher.h>

namespace zvday {
namespace {

// Turns the text of /proc into structs, strings and counts that the steps can compare. Table
// readers take a whole file through readFile, split it into lines and pick fields by position.
// Nothing is kept between calls, so a result is a snapshot that processes may already have outrun.
// A failed read comes back as an empty container, 0, -1 or false, and callers must tell that from
// a real answer. The liveness test built on processState serves both goneWithin, which repeats it
// every kPollMs, and processesInPidNamespace.
constexpr int kPollMs = 10;

std::string procPath(pid_t pid, const std::string &rest)
{
    return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + rest;
}

/* mountinfo writes space, tab, newline and backslash as \ooo. */
std::string unescaped(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash, else it is copied as it stands. "\040" is
        // octal for 32, a space; the skip of 3 plus the loop's own step passes all four
        // characters.
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += static_cast<char>(strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool isNumber(const char *name)
{
    if (*name == '\0')
        return false;
    for (const char *c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

/* The state letter of /proc/<pid>/stat, 0 when there is none. */
char processState(pid_t pid)
{
    std::string stat;
    if (!readFile(procPath(pid, "stat"), &stat))
        return 0;
    // The command name stands in parentheses and may itself hold spaces or ')', so only the last
    // ')' is a sure landmark: in "42 (a) b) S 1" the state is two characters after it.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

} // namespace

long long nowMs()
{
    return zv_monotonic_ms();
}

bool readFile(const std::string &path, std::string *bytes)
{
    // O_NOFOLLOW refuses a link only as the last component; /proc/self earlier in the path still
    // resolves.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bytes->clear();
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof(chunk))) > 0)
        bytes->append(chunk, static_cast<size_t>(got));
    close(fd);
    // 0 is the end of the file, -1 an error; after an error bytes keeps what was read so far.
    return got == 0;
}

bool writeFile(const std::string &path, const std::string &text)
{
    FILE *file = fopen(path.c_str(), "we");
    if (file == nullptr)
        return false;
    bool written = fputs(text.c_str(), file) >= 0;
    // fclose comes first so that the file is closed even when fputs failed; it also reports errors
    // of the buffered write.
    return fclose(file) == 0 && written;
}

std::vector<Mount> mountsOf(pid_t pid)
{
    std::vector<Mount> mounts;
    std::string text;
    if (!readFile(procPath(pid, "mountinfo"), &text))
        return mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        std::string word;
        while (words >> word)
            fields.push_back(word);
        // Optional fields such as "shared:1" stand between field 5 and the "-", so the type has no
        // fixed index: with one of them dash is 7 and the type is field 8.
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        if (dash + 2 >= fields.size())
            continue;
        Mount mount;
        mount.device = fields[2];
        mount.root = unescaped(fields[3]);
        mount.point = unescaped(fields[4]);
        mount.type = fields[dash + 1];
        mount.source = unescaped(fields[dash + 2]);
        mount.options = dash + 3 < fields.size() ? fields[dash + 3] : "";
        mounts.push_back(mount);
    }
    return mounts;
}

std::optional<Mount> mountAt(const std::vector<Mount> &mounts, const std::string &point,
                             const std::string &type)
{
    /* The last one is on top. */
    std::optional<Mount> found;
    // With a type given, the match may lie beneath a later mount of another type at the same
    // point.
    for (const Mount &mount : mounts) {
        if (mount.point == point && (type.empty() || mount.type == type))
            found = mount;
    }
    return found;
}

unsigned long nsInode(pid_t pid, const char *kind)
{
    struct stat st;
    // stat follows the link to the namespace itself, so equal inodes mean a shared namespace.
    return stat(procPath(pid, std::string("ns/") + kind).c_str(), &st) == 0 ? st.st_ino : 0;
}

bool alive(pid_t pid)
{
    // For 0 or a negative pid, kill would address process groups instead of one process.
    if (pid <= 0 || kill(pid, 0) != 0)
        return false;
    // A zombie still answers kill, hence the state. An unreadable state counts as alive;
    // goneWithin then looks again.
    char state = processState(pid);
    return state != 'Z' && state != 'X';
}

bool goneWithin(pid_t pid, int timeoutMs)
{
    long long deadline = nowMs() + timeoutMs;
    // The look comes before the deadline, so a timeout of 0 still checks once.
    while (alive(pid)) {
        if (nowMs() >= deadline)
            return false;
        usleep(kPollMs * 1000);
    }
    return true;
}

std::set<int> pidsSeenBy(pid_t pid)
{
    std::set<int> pids;
    DIR *dir = opendir(procPath(pid, "root/proc").c_str());
    if (dir == nullptr)
        return pids;
    while (dirent *entry = readdir(dir)) {
        if (isNumber(entry->d_name))
            pids.insert(atoi(entry->d_name));
    }
    closedir(dir);
    return pids;
}

int processesInPidNamespace(unsigned long inode)
{
    int count = 0;
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return -1;
    while (dirent *entry = readdir(dir)) {
        if (!isNumber(entry->d_name))
            continue;
        pid_t pid = atoi(entry->d_name);
        // Only an equal inode counts, so processes in nested pid namespaces are left out.
        if (nsInode(pid, "pid") == inode && alive(pid))
            ++count;
    }
    closedir(dir);
    return count;
}

std::vector<std::string> keyDescriptions(const std::string &type)
{
    /* "serial flags usage expiry perm uid gid type description: summary" */
    std::vector<std::string> found;
    std::string text;
    if (!readFile("/proc/keys", &text))
        return found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string field[8];
        for (std::string &f : field)
            words >> f;
        std::string rest;
        std::getline(words, rest);
        size_t start = rest.find_first_not_of(' ');
        if (start == std::string::npos)
            continue;
        // Without a colon the length runs past the end and substr takes the whole rest.
        std::string description = rest.substr(start, rest.find(':', start) - start);
        if (type.empty() || field[7] == type)
            found.push_back(description);
    }
    return found;
}

long keysOwnedBy(uid_t uid)
{
    /* "  uid:  usage nkeys/nikeys qnkeys/maxkeys qnbytes/maxbytes" */
    std::string text;
    if (!readFile("/proc/key-users", &text))
        return -1;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long who = 0;
        long usage = 0;
        long keys = 0;
        if (sscanf(line.c_str(), " %lu: %ld %ld/", &who, &usage, &keys) == 3 && who == uid)
            return keys;
    }
    // A user without a line owns no keys, unlike the -1 of a failed read.
    return 0;
}

std::vector<std::string> hexLines(const std::string &bytes, size_t count)
{
    std::vector<std::string> lines;
    size_t shown = bytes.size() < count ? bytes.size() : count;
    for (size_t offset = 0; offset < shown; offset += 16) {
        char line[80];
        // The cast below keeps bytes from 0x80 up at two digits; a sign-extended one would print
        // as ffffff80.
        int used = snprintf(line, sizeof(line), "%04zx:", offset);
        for (size_t i = offset; i < offset + 16 && i < shown; ++i)
            used += snprintf(line + used, sizeof(line) - used, " %02x",
                             static_cast<unsigned char>(bytes[i]));
        lines.push_back(line);
    }
    return lines;
}

} // namespace zvday
