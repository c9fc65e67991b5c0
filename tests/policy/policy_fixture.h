/* Files of the policy tests and a forked child per case: the exception list
 * and the flags cache are per process, so each case that depends on a first
 * call runs in a fresh child. */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "zv_test_support.h"

namespace zvtest {

/* Creates every missing directory of path's parent (mode 0755). */
inline void makeParents(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        ASSERT_TRUE(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) << dir;
    }
}

inline void writeText(const std::string &path, const std::string &content)
{
    makeParents(path);
    std::string draft = path + ".draft";
    int fd = open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << draft;
    ASSERT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
    close(fd);
    /* Replaced whole, so that a reader never sees half a file. */
    ASSERT_EQ(0, rename(draft.c_str(), path.c_str())) << path;
}

inline void removeFile(const std::string &path)
{
    ASSERT_TRUE(unlink(path.c_str()) == 0 || errno == ENOENT) << path;
}

/* Runs fn in a child and returns its result (0..255), or -1 when the child
 * crashed or hung. gtest assertions inside fn do not reach the parent. */
inline int inChild(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn() & 0xff);
    return waitChild(pid);
}

inline int countTagged(const std::string &tag)
{
    int count = 0;
    for (const LogLine &line : readLog())
        count += line.tag == tag ? 1 : 0;
    return count;
}

} // namespace zvtest
