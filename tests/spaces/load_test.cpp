/*
 * Many processes placing themselves at once into all 20 spaces while a few
 * tear their spaces down: no deadlock (every child ends within the bounded
 * wait), every successful placement lands in a space init's mount
 * namespace (its own space's, for the spaces nobody tears down), and the
 * table is consistent afterwards.
 */
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>
#include <libnamespaces.h>
#include <zv_space_users.h>

#include "spaces_fixture.h"

namespace zvtest {
namespace {

constexpr int kProcessesPerSpace = 8;
constexpr int kTeardownRounds = 3;
constexpr int kTornDownSpaces = 4;
constexpr int kLoadWaitMs = 90000;

enum LoadResult {
    kPlaced = 0,
    kTornDown = 1, /* the placement lost its space to a teardown: allowed */
    kWrongSpace = 20,
    kInHostNamespace,
    kStableSpaceNotPlaced,
    kTeardownFailed,
    kTableInconsistent,
};

void waitForStart(int gate)
{
    char byte;
    ssize_t ignored = read(gate, &byte, 1); /* returns at EOF: all start at once */
    (void)ignored;
}

int placeUnderLoad(int gate, int userId, bool stable, unsigned long hostMnt)
{
    /* After the join the space's own /proc hides the host's pids. */
    int hostProc = openHostProc();
    if (hostProc < 0)
        return kWrongSpace;
    waitForStart(gate);
    int result = kPlaced;
    if (!set_namespace(appUid(userId), 1, kSeinfo, kAppName)) {
        result = stable ? kStableSpaceNotPlaced : kTornDown;
    } else {
        unsigned long joined = nsInodeIn(hostProc, 0, "mnt");
        int initPid = stable ? slotInitPid(spaceNumber(userId)) : 0;
        if (joined == hostMnt)
            result = kInHostNamespace;
        else if (stable && (initPid <= 0 || nsInodeIn(hostProc, initPid, "mnt") != joined))
            result = kWrongSpace;
    }
    close(hostProc);
    return result;
}

/* Each round frees the space and places a child of this process into it
 * anew (the last placement leaves the space in place for the table check).
 * Each placement gets a child of its own, as each app does: a process in a
 * space's mount namespace sees that space's /proc, where the init of the
 * next space does not resolve. */
int tearDownUnderLoad(int gate, int userId)
{
    waitForStart(gate);
    for (int round = 0; round < kTeardownRounds; ++round) {
        /* false is allowed when the space did not exist yet. */
        free_namespace(userId);
        int placed = runChild([&] {
            return set_namespace(appUid(userId), 1, kSeinfo, kAppName) ? kPlaced : kTeardownFailed;
        });
        if (placed != kPlaced)
            return kTeardownFailed;
    }
    return kPlaced;
}

/* Every allocated slot belongs to one of the users, once, and names a live
 * space init. */
int checkTable(const std::vector<int> &users)
{
    NamespaceData *data = getNamespaceData("checkTable", __LINE__);
    if (data == nullptr)
        return kTableInconsistent;
    for (int userId : users) {
        if (slotCount(spaceNumber(userId)) > 1)
            return kTableInconsistent;
    }
    for (const NamespaceTable &slot : data->tables) {
        if (slot.inUse == 0)
            continue;
        bool known = false;
        for (int userId : users)
            known = known || slot.user == spaceNumber(userId);
        if (!known || !isSpaceInit(slot.initPid))
            return kTableInconsistent;
    }
    return kPlaced;
}

TEST_F(SpacesTest, ConcurrentPlacementsIntoAllSpacesWithTeardownsEndConsistently)
{
    std::vector<int> users = zv_space_users_for_every_slot();
    for (int userId : users)
        markSpaceUser(userId);
    unsigned long hostMnt = nsInode(0, "mnt");
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);

    std::vector<pid_t> placers;
    std::vector<pid_t> tearers;
    for (size_t i = 0; i < users.size(); ++i) {
        bool stable = i >= static_cast<size_t>(kTornDownSpaces);
        for (int p = 0; p < kProcessesPerSpace; ++p)
            placers.push_back(startChild([&] {
                close(gate[1]);
                return placeUnderLoad(gate[0], users[i], stable, hostMnt);
            }));
        if (!stable)
            tearers.push_back(startChild([&] {
                close(gate[1]);
                return tearDownUnderLoad(gate[0], users[i]);
            }));
    }
    close(gate[0]);
    close(gate[1]);

    int placed = 0;
    for (pid_t pid : placers) {
        int status = waitChild(pid, kLoadWaitMs);
        EXPECT_TRUE(status == kPlaced || status == kTornDown) << "status " << status;
        placed += status == kPlaced;
    }
    for (pid_t pid : tearers)
        EXPECT_EQ(waitChild(pid, kLoadWaitMs), kPlaced);
    EXPECT_GE(placed, (static_cast<int>(users.size()) - kTornDownSpaces) * kProcessesPerSpace);
    EXPECT_EQ(runChild([&] { return checkTable(users); }), kPlaced);
    /* Each space was created at least once; a torn-down one again after
     * each of its later rounds (the first may find nothing to free). */
    int creations = 0;
    for (int code : recordedCodes(services_))
        creations += code == ZV_REQ_CREATE_NAMESPACE;
    EXPECT_GE(creations,
              static_cast<int>(users.size()) + kTornDownSpaces * (kTeardownRounds - 1));
}

} // namespace
} // namespace zvtest
