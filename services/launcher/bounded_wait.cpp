#include "bounded_wait.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include "zv_service_launcher.h"

long long zv_monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool zv_wait_readable(int fd, long long deadlineMs)
{
    for (;;) {
        int left = static_cast<int>(deadlineMs - zv_monotonic_ms());
        if (left <= 0)
            return false;
        pollfd watched{fd, POLLIN, 0};
        int ready = poll(&watched, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}
