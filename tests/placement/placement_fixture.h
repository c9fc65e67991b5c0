/*
 * Fixture of the placement tests: the stand-in namespace service with its
 * region initialised, real "init" processes in namespaces of their own,
 * and bare peers that play the create service and a space's init service,
 * served by the test process while the placement runs in a forked,
 * single-threaded child (joining a mount namespace needs one thread).
 */
#pragma once

#include "library_fixture.h"
#include "namespaces/namespace_tables.h"
#include "namespaces/pid_table.h"
#include "namespaces/table_lock.h"
#include "placement/namespace_join.h"

#include <libnamespaces.h>

#include <sys/types.h>
#include <sys/un.h>

#include <functional>
#include <string>
#include <vector>

/* The library's descriptor cache (placement/descriptor_cache.cpp). */
extern int pidNsPids[ZV_NS_CACHE_KEYS];
extern int pidNsFds[ZV_NS_CACHE_KEYS];
extern int mntNsPids[ZV_NS_CACHE_KEYS];
extern int mntNsFds[ZV_NS_CACHE_KEYS];

namespace zvtest {

constexpr const char kCreateSocket[] = "/dev/socket/zv/namespaceCreate";
constexpr const char kNamespaceInitName[] = "/system/bin/namespaceInit";
constexpr int kAppId = 10057; /* an application's uid within its user */
constexpr int kUidsPerUser = 100000;

inline int appUid(int userId)
{
    return userId * kUidsPerUser + kAppId;
}

/* A process in new mount and pid namespaces (pid 1 in its own), running
 * "sleep" under the command-line name given; killed when it goes. */
struct SpaceInit {
    pid_t pid = -1;
    SpaceInit() = default;
    SpaceInit(const SpaceInit &) = delete;
    SpaceInit &operator=(const SpaceInit &) = delete;
    ~SpaceInit();
};
/* With ownProc, the init mounts a /proc of its pid namespace in its mount
 * namespace first; without ownPidNamespace it stays in the caller's pid and
 * mount namespaces. Returns once the init runs under its name (by default a
 * space's init's, which placement checks before it joins). */
bool startSpaceInit(SpaceInit *init, const char *name = kNamespaceInitName, bool ownProc = false,
                    bool ownPidNamespace = true);
/* Kills and reaps the init now. */
void endSpaceInit(SpaceInit *init);

/* Inode of /proc/<pid>/ns/<kind> ("mnt", "pid"); 0 when unknown. */
unsigned long namespaceInode(const std::string &pid, const char *kind);

/* Descriptors open in this process, counted without /proc (which may be
 * another pid namespace's after a mount namespace was joined). */
int countDescriptors();

/* One request received by a bare peer, unscrambled with key. */
struct PeerRequest {
    ssize_t length = -1;
    uint8_t bytes[64] = {};
    sockaddr_un from{};
    int32_t word(int index) const;
};
PeerRequest receiveRequest(const RawPeer &peer, const char *key);
/* True when nothing is queued on the peer (the sender has already ended). */
bool peerIsQuiet(const RawPeer &peer);

/* Messages of the namespace code whose text after "<name>:<line> " begins
 * with prefix. */
int countNsPrefix(char priority, const std::string &name, const std::string &prefix);
/* Polls count() (bounded, 5 s) until it is non-zero; its last value. */
int waitForLog(const std::function<int()> &count);

/* A slot for user that points at pid and, when given, an init service. */
NamespaceTable *allocateSpace(int user, pid_t initPid, const std::string &initService = "");

/* Drops the library's pid-table mapping and descriptor cache. */
void resetPlacementState();

class PlacementTest : public LibraryTest {
protected:
    void SetUp() override;
    void TearDown() override;
    /* The stand-in namespace service (extra arguments) and the region. */
    void startRegion(const std::vector<std::string> &args = {});
    /* The create service's bare peer. */
    void bindCreatePeer();
    /* The init service's bare peer of a space at path. */
    void bindInitPeer(const std::string &path);
    /* The init peer receives the kill command of user's space and, after
     * beforeReply(), answers it with reply. */
    void serveKill(int user, int32_t reply, const std::function<void()> &beforeReply = [] {});
    /* The create peer receives the release request of user's space and,
     * after beforeReply(), answers it. */
    void serveRelease(int user, const std::function<void()> &beforeReply = [] {});
    /* Runs fn in a child while serve() plays the peers; the child's status. */
    int runServed(const std::function<int()> &fn, const std::function<void()> &serve);
    RawPeer createPeer;
    RawPeer initPeer;
};

} // namespace zvtest
