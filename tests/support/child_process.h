/* Forked helper processes for the multi-process tests; every wait bounded
 * (waitChild of the test support). */
#pragma once

#include <unistd.h>

#include <functional>

#include "zv_test_support.h"

namespace zvtest {

/* Starts fn in a child; its result (0..255) becomes the exit status. */
inline pid_t startChild(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn() & 0xff);
    return pid;
}

inline int runChild(const std::function<int()> &fn)
{
    return waitChild(startChild(fn));
}

} // namespace zvtest
