#include "stand_in.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

namespace zvsvc {
namespace {

/* 1 when option (with value) is a common one, 0 when it is not, -1 when
 * its value is bad (complaint says why). */
int parseDaemonOption(const char *option, const char *value, DaemonOptions *daemon,
                      const char **complaint)
{
    long number = 0;
    if (strcmp(option, "--socket") == 0) {
        if (strlen(value) >= sizeof(sockaddr_un::sun_path))
            return badValue(complaint, "socket path too long");
        daemon->socketPath = value;
    } else if (strcmp(option, "--record") == 0) {
        daemon->recordPath = value;
    } else if (strcmp(option, "--ready-fd") == 0) {
        if (!parseInt(value, 0, INT_MAX, &number))
            return badValue(complaint, "bad descriptor");
        daemon->readyFd = static_cast<int>(number);
    } else {
        return 0;
    }
    return 1;
}

bool isFlag(const CommandLine &line, const char *option)
{
    for (const char *const *flag = line.flags; flag != nullptr && *flag != nullptr; ++flag) {
        if (strcmp(option, *flag) == 0)
            return true;
    }
    return false;
}

} // namespace

int usageError(const char *program, const char *usage, const char *complaint,
               const char *argument)
{
    fprintf(stderr, "%s: %s%s%s\n%s", program, complaint, argument ? ": " : "",
            argument ? argument : "", usage);
    return -1;
}

int badValue(const char **complaint, const char *why)
{
    *complaint = why;
    return -1;
}

int parseCommandLine(int argc, char **argv, const CommandLine &line, DaemonOptions *daemon)
{
    for (int i = 1; i < argc; ++i) {
        const char *option = argv[i];
        const char *complaint = nullptr;
        if (isFlag(line, option)) {
            if (line.handle(line.context, option, nullptr, &complaint) < 0)
                return usageError(line.program, line.usage, complaint, option);
            continue;
        }
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr)
            return usageError(line.program, line.usage, "missing value of", option);
        ++i;
        int taken = parseDaemonOption(option, value, daemon, &complaint);
        if (taken == 0)
            taken = line.handle(line.context, option, value, &complaint);
        if (taken < 0)
            return usageError(line.program, line.usage, complaint, value);
        if (taken == 0)
            return usageError(line.program, line.usage, "unknown option", option);
    }
    return 0;
}

} // namespace zvsvc
