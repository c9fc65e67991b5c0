/*
 * Other programs of the day (zv-spaces, busybox's ip), run to their end with
 * their output captured, and the shared region as this process maps it.
 */
#include "day.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libnamespaces.h>

namespace zvday {
namespace {

constexpr int kExecFailed = 127;

} // namespace

std::string program(const Day &day, const char *name)
{
    return day.binDir + "/" + name;
}

Ran runProgram(const std::vector<std::string> &argv, int timeoutMs)
{
    Ran ran;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return ran;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(kExecFailed);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return ran;
    }
    long long deadline = nowMs() + timeoutMs;
    for (;;) {
        int left = static_cast<int>(deadline - nowMs());
        pollfd watched{out[0], POLLIN, 0};
        if (left <= 0 || poll(&watched, 1, left) <= 0) {
            if (errno == EINTR && left > 0)
                continue;
            kill(pid, SIGKILL);
            break;
        }
        char chunk[4096];
        ssize_t got = read(out[0], chunk, sizeof(chunk));
        if (got <= 0)
            break;
        ran.out.append(chunk, static_cast<size_t>(got));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

Ran showSpaces(Day &day, Step &step)
{
    Ran ran = runProgram({program(day, "zv-spaces")});
    note(step, "zv-spaces (exit " + std::to_string(ran.status) + "):");
    size_t start = 0;
    while (start < ran.out.size()) {
        size_t end = ran.out.find('\n', start);
        if (end == std::string::npos)
            end = ran.out.size();
        note(step, "  " + ran.out.substr(start, end - start));
        start = end + 1;
    }
    return ran;
}

std::map<int, std::string> spacesListed(Day &day)
{
    std::map<int, std::string> listed;
    Ran ran = runProgram({program(day, "zv-spaces"), "--json"});
    const std::string user = "{\"user\":";
    const std::string state = "\"state\":\"";
    for (size_t at = ran.out.find(user); at != std::string::npos; at = ran.out.find(user, at + 1)) {
        int id = atoi(ran.out.c_str() + at + user.size());
        size_t s = ran.out.find(state, at);
        size_t e = s == std::string::npos ? s : ran.out.find('"', s + state.size());
        listed[id] =
            e == std::string::npos ? "?" : ran.out.substr(s + state.size(), e - s - state.size());
    }
    return listed;
}

namespace {

const NamespaceTable *slotOf(int space)
{
    NamespaceData *data = getNamespaceData("zv-device-day", __LINE__);
    if (data == nullptr)
        return nullptr;
    for (const NamespaceTable &slot : data->tables) {
        if (slot.inUse != 0 && slot.user == space)
            return &slot;
    }
    return nullptr;
}

} // namespace

pid_t spaceInit(int space)
{
    const NamespaceTable *slot = slotOf(space);
    return slot != nullptr ? __atomic_load_n(&slot->initPid, __ATOMIC_ACQUIRE) : 0;
}

std::vector<std::pair<int, pid_t>> liveSpaces()
{
    std::vector<std::pair<int, pid_t>> spaces;
    NamespaceData *data = getNamespaceData("zv-device-day", __LINE__);
    for (int i = 0; data != nullptr && i < ZV_NAMESPACE_TABLES; ++i) {
        const NamespaceTable &slot = data->tables[i];
        pid_t init = __atomic_load_n(&slot.initPid, __ATOMIC_ACQUIRE);
        if (slot.inUse != 0 && alive(init))
            spaces.push_back({slot.user, init});
    }
    return spaces;
}

unsigned spaceFlags(int space)
{
    const NamespaceTable *slot = slotOf(space);
    return slot != nullptr ? slot->tableFlags : 0;
}

} // namespace zvday
