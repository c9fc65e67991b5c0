/*
 * The fixture of the tests that reach the library's internal functions:
 * resetting its per-process state between tests and matching the "%s:%d"
 * messages of its tags. Raw sockets, descriptor counting and child processes
 * come from the rest of the test support.
 */
#pragma once

#include "child_process.h"
#include "namespaces/init_service.h"
#include "namespaces/namespace_data.h"
#include "namespaces/namespace_sync.h"
#include "service/transport.h"
#include "space_flags/test_hooks.h"

#include "raw_socket.h"
#include "zv_test_support.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace zvtest {

constexpr const char kSocketDir[] = "/dev/socket/zv";
constexpr const char kNsTag[] = "ZenvolaNs";
constexpr const char kHelperTag[] = "EcryptfsHelper";
constexpr uid_t kSystemUser = 1000;

inline char *defaultServiceSocketName()
{
    static char *original = zvServiceSocketName;
    return original;
}

/* What a fresh process has: nothing open, nothing mapped. */
inline void resetLibraryState()
{
    if (namespaceData != nullptr)
        munmap(namespaceData, ZV_NAMESPACE_DATA_SIZE);
    namespaceData = nullptr;
    if (namespaceDataFd >= 0)
        close(namespaceDataFd);
    namespaceDataFd = -1;
    namespaceDataPid = -1;
    namespaceDebug = 0;
    spaceId = 0;
    if (namespaceServiceFd >= 0)
        close(namespaceServiceFd);
    namespaceServiceFd = -1;
    if (namespaceCreateServiceFd >= 0)
        close(namespaceCreateServiceFd);
    namespaceCreateServiceFd = -1;
    if (namespaceSvcFd >= 0)
        close(namespaceSvcFd);
    namespaceSvcFd = -1;
    zvServiceSocketName = defaultServiceSocketName();
    memset(&nsSvcAddr, 0, sizeof(nsSvcAddr));
    memset(&nsCreateSvcAddr, 0, sizeof(nsCreateSvcAddr));
    memset(&helperSvcAddr, 0, sizeof(helperSvcAddr));
    resetSpaceFlagsCacheForTesting();
}

/* Lets the system user create its client sockets in the sandbox's socket
 * folder, as it can on the device. */
inline void openSocketDirToSystemUser()
{
    ASSERT_EQ(0, chown(kSocketDir, kSystemUser, kSystemUser)) << strerror(errno);
    ASSERT_EQ(0, chmod(kSocketDir, 0775)) << strerror(errno);
}

/* Skips "[-]digits" at text[*pos]; false when there are none. */
inline bool skipNumber(const std::string &text, size_t *pos, bool sign)
{
    if (sign && *pos < text.size() && text[*pos] == '-')
        ++*pos;
    size_t start = *pos;
    while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9')
        ++*pos;
    return *pos > start;
}

/* "<name>:<line> <rest>" or "<name>:<line>:<socket> <rest>". */
inline bool isNsMessage(const std::string &text, const std::string &name, const std::string &rest)
{
    if (text.compare(0, name.size() + 1, name + ":") != 0)
        return false;
    size_t pos = name.size() + 1;
    if (!skipNumber(text, &pos, false))
        return false;
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!skipNumber(text, &pos, true))
            return false;
    }
    return text.compare(pos, std::string::npos, " " + rest) == 0;
}

/* "%s:%d"-style messages of one tag on the main buffer. */
inline int countTagged(const char *tag, char priority, const std::string &name,
                       const std::string &rest)
{
    int count = 0;
    for (const LogLine &line : readLog())
        if (line.buffer == "main" && line.priority == priority && line.tag == tag &&
            isNsMessage(line.text, name, rest))
            ++count;
    return count;
}

/* Messages of the namespace code. */
inline int countNs(char priority, const std::string &name, const std::string &rest)
{
    return countTagged(kNsTag, priority, name, rest);
}

inline int countTagLines(const char *tag)
{
    int count = 0;
    for (const LogLine &line : readLog())
        if (line.tag == tag)
            ++count;
    return count;
}

inline int countNsLines()
{
    return countTagLines(kNsTag);
}

/* Fixture: a fresh process state, an empty log, no properties and no
 * space users. */
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetLibraryState();
        clearLog();
        clearProperties();
        unmarkAllSpaceUsers();
        openSocketDirToSystemUser();
    }
    void TearDown() override
    {
        stopService(service);
        resetLibraryState();
        unmarkAllSpaceUsers();
    }
    void startService(const std::vector<std::string> &args = {})
    {
        service = startNamespaceService(args);
        ASSERT_GT(service.pid, 0);
    }
    ServiceProcess service;
};

/* The library talks to a bare socket of the test's instead of the stand-in
 * service, so that the test decides when and how each reply comes. */
class RawServiceTest : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        ASSERT_TRUE(bindPeer(&peer, rawServiceName()));
        zvServiceSocketName = rawServiceName();
    }
    static char *rawServiceName()
    {
        static char name[] = "/dev/socket/zv/rawService";
        return name;
    }
    RawPeer peer;
};

} // namespace zvtest
