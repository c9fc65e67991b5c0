/*
 * Fixture of the spaces tests: the three services running, users marked as
 * space users, and helpers that run library calls in single-threaded forked
 * children (joining a mount namespace needs a process without a second
 * thread, as a freshly forked app process is).
 */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "space_services.h"

namespace zvtest {

constexpr int kAppId = 10050;
constexpr int kPidNs = 0;
constexpr int kMntNs = 1;
constexpr const char kSeinfo[] = "default";
constexpr const char kAppName[] = "com.example.app";

inline int appUid(int userId)
{
    return userId * 100000 + kAppId;
}
/* 0 becomes 2, 98 becomes 3. */
int spaceNumber(int userId);

/* Marks userId as a space user (both space flags set). */
void markSpaceUser(int userId);

/* Inode of /proc/<pid>/ns/<kind> ("self" for pid 0), 0 when unreadable. */
unsigned long nsInode(pid_t pid, const char *kind);
/* A space has a /proc of its own: once a process has joined its mount
 * namespace, the host's pids (the slot's initPid, its own pid) no longer
 * resolve under "/proc". A descriptor of the host's /proc opened before the
 * join still reaches them. */
int openHostProc();
/* nsInode and isSpaceInit through such a descriptor. */
unsigned long nsInodeIn(int procFd, pid_t pid, const char *kind);
bool isSpaceInitIn(int procFd, pid_t pid);

/* The init pid of the space's slot as this process sees the shared table
 * (0 when there is no slot); maps the region in the calling process, so
 * call it in a child. */
int slotInitPid(int space);
/* The init pids of the spaces' slots, read by a child (so that this
 * process keeps no library state); 0 for a space without a slot. */
std::vector<int> slotInitPidsFromChild(const std::vector<int> &spaces);
/* Allocated slots for the space (consistency checks). */
int slotCount(int space);

/* True when /proc/<pid>/cmdline begins with the space init's name. */
bool isSpaceInit(pid_t pid);

class SpacesTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    /* Restarts the services with these options. */
    void restart(const std::vector<std::string> &namespaceArgs,
                 const std::vector<std::string> &createArgs,
                 SpaceProc proc = SpaceProc::Own);
    SpaceServices services_;
};

} // namespace zvtest
