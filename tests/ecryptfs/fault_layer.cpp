#include "fault_layer.h"

#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ecrtest {
namespace {

constexpr const char *kNames[] = {
    "write",  "writev", "fsync",    "open",      "openat", "mkdirat",     "fchmod",
    "fchown", "renameat", "renameat2", "linkat", "add_key", "request_key", "keyctl",
    "sendmsg", "recvmsg", "poll", "socket", "bind", "connect", "mmap",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(FaultCall::Count),
              "one name per kind of call");

struct Range {
    uintptr_t start;
    uintptr_t end;
};

/* The program's own executable segments: the library's static copy, the
 * tests and their fixtures. */
std::vector<Range> gProgram;
/* Those of the platform's utility library. */
std::vector<Range> gUtility;
constexpr const char kUtilityLibrary[] = "libzvutil";

FaultCall gArmedCall = FaultCall::Count;
int gArmedAt = 0;
int gArmedError = 0;
std::string gArmedSuffix;
bool gArmedSticky = false;
int gCounts[static_cast<size_t>(FaultCall::Count)] = {};
FiredFault gFired;
bool gTracing = false;
std::vector<TracedCall> gTrace;

void addSegments(struct dl_phdr_info *info, std::vector<Range> *ranges)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0) {
            uintptr_t start = info->dlpi_addr + header.p_vaddr;
            ranges->push_back({start, start + header.p_memsz});
        }
    }
}

int programSegments(struct dl_phdr_info *info, size_t, void *)
{
    /* The first object is the program itself. */
    addSegments(info, &gProgram);
    return 1;
}

int utilitySegments(struct dl_phdr_info *info, size_t, void *)
{
    if (info->dlpi_name == nullptr || strstr(info->dlpi_name, kUtilityLibrary) == nullptr)
        return 0;
    addSegments(info, &gUtility);
    return 1;
}

bool within(const std::vector<Range> &ranges, const void *caller)
{
    uintptr_t address = reinterpret_cast<uintptr_t>(caller);
    for (const Range &range : ranges)
        if (address >= range.start && address < range.end)
            return true;
    return false;
}

/* The calls the utility library makes for the library: opening its client
 * sockets. */
bool countedFromUtilityLibrary(FaultCall call)
{
    return call == FaultCall::Socket || call == FaultCall::Bind;
}

bool endsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

const char *faultCallName(FaultCall call)
{
    return call < FaultCall::Count ? kNames[static_cast<size_t>(call)] : "?";
}

void armFault(FaultCall call, int n, int error, const std::string &suffix, bool sticky)
{
    gArmedCall = n > 0 ? call : FaultCall::Count;
    gArmedAt = n;
    gArmedError = error;
    gArmedSuffix = suffix;
    gArmedSticky = sticky;
    for (int &count : gCounts)
        count = 0;
    gFired = FiredFault();
}

void disarmFault()
{
    gArmedCall = FaultCall::Count;
    gArmedAt = 0;
}

const FiredFault &firedFault() { return gFired; }

bool faultArmed() { return gArmedCall != FaultCall::Count; }

std::string faultErrorName(int error)
{
    return error == kFaultCutRights ? "control data cut" : strerror(error);
}

int faultCallCount(FaultCall call) { return gCounts[static_cast<size_t>(call)]; }

void startTrace()
{
    gTrace.clear();
    gTracing = true;
}

void stopTrace() { gTracing = false; }

const std::vector<TracedCall> &trace() { return gTrace; }

bool calledFromLibrary(const void *caller)
{
    if (gProgram.empty())
        dl_iterate_phdr(programSegments, nullptr);
    return within(gProgram, caller);
}

bool calledFromUtilityLibrary(const void *caller)
{
    if (gUtility.empty())
        dl_iterate_phdr(utilitySegments, nullptr);
    return within(gUtility, caller);
}

int faultFor(FaultCall call, const void *caller, const std::function<std::string()> &detail)
{
    bool armed = gArmedCall != FaultCall::Count;
    if (!armed && !gTracing)
        return 0;
    if (!calledFromLibrary(caller) &&
        !(countedFromUtilityLibrary(call) && calledFromUtilityLibrary(caller)))
        return 0;
    std::string text = gTracing || (armed && !gArmedSuffix.empty()) ? detail() : std::string();
    if (gTracing)
        gTrace.push_back({call, text});
    if (!armed || (call == gArmedCall && !endsWith(text, gArmedSuffix)))
        return 0;
    int &count = gCounts[static_cast<size_t>(call)];
    ++count;
    if (call != gArmedCall || count < gArmedAt || (!gArmedSticky && count != gArmedAt))
        return 0;
    if (!gFired.fired) {
        gFired.fired = true;
        gFired.call = call;
        gFired.error = gArmedError;
        gFired.detail = text.empty() ? detail() : text;
    }
    if (!gArmedSticky)
        disarmFault();
    return gArmedError;
}

std::vector<std::string> atomicWriteSteps(const std::string &dir)
{
    const std::string prefix = dir + "/";
    auto relative = [&prefix](const std::string &path) -> std::string {
        if (path == prefix)
            return ".";
        return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : "";
    };
    std::vector<std::string> steps;
    for (const TracedCall &traced : gTrace) {
        std::string step;
        switch (traced.call) {
        case FaultCall::Write:
        case FaultCall::Writev:
            if (!relative(traced.detail).empty())
                step = "write " + relative(traced.detail);
            break;
        case FaultCall::Fsync:
            if (!relative(traced.detail).empty())
                step = "fsync " + relative(traced.detail);
            break;
        case FaultCall::Renameat:
        case FaultCall::Renameat2:
        case FaultCall::Linkat: {
            size_t arrow = traced.detail.find(" -> ");
            std::string to = traced.detail.substr(arrow + 4);
            bool noReplace = to.size() > 10 && to.compare(to.size() - 10, 10, " noreplace") == 0;
            if (noReplace)
                to.resize(to.size() - 10);
            std::string from = relative(traced.detail.substr(0, arrow));
            if (from.empty() || relative(to).empty())
                break;
            const char *verb = traced.call == FaultCall::Linkat ? "link "
                               : noReplace                     ? "rename-noreplace "
                                                               : "rename ";
            step = verb + from + " " + relative(to);
            break;
        }
        default:
            break;
        }
        if (!step.empty() && !(step.rfind("write ", 0) == 0 && !steps.empty() && steps.back() == step))
            steps.push_back(step);
    }
    return steps;
}

std::string descriptorPath(int fd)
{
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof(target) - 1);
    if (length <= 0)
        return "fd:" + std::to_string(fd);
    target[length] = '\0';
    struct stat st;
    bool directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    return std::string(target) + (directory ? "/" : "");
}

std::string pathAt(int dirFd, const char *name)
{
    std::string text = name != nullptr ? name : "";
    if (dirFd == AT_FDCWD || text.empty() || text[0] == '/')
        return text;
    std::string dir = descriptorPath(dirFd);
    if (!dir.empty() && dir.back() != '/')
        dir += "/";
    return dir + text;
}

} // namespace ecrtest
