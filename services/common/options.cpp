#include "stand_in.h"

#include <limits.h>
#include <string.h>

namespace zvsvc {

int parseDaemonOption(const char *option, const char *value, DaemonOptions *daemon,
                      const char **complaint)
{
    long number = 0;
    if (strcmp(option, "--socket") == 0) {
        if (strlen(value) >= sizeof(sockaddr_un::sun_path)) {
            *complaint = "socket path too long";
            return -1;
        }
        daemon->socketPath = value;
    } else if (strcmp(option, "--record") == 0) {
        daemon->recordPath = value;
    } else if (strcmp(option, "--ready-fd") == 0) {
        if (!parseInt(value, 0, INT_MAX, &number)) {
            *complaint = "bad descriptor";
            return -1;
        }
        daemon->readyFd = static_cast<int>(number);
    } else {
        return 0;
    }
    return 1;
}

} // namespace zvsvc
