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
    waitForStart(gate);
    if (!set_namespace(appUid(userId), 1, kSeinfo, kAppName))
        return stable ? kStableSpaceNotPlaced : kTornDown;
    unsigned long joined = nsInode(0, "mnt");
    if (joined == hostMnt)
        return kInHostNamespace;
    if (!stable)
        return kPlaced;
    int initPid = slotInitPid(spaceNumber(userId));
    return initPid > 0 && nsInode(initPid, "mnt") == joined ? kPlaced : kWrongSpace;
}

/* Each round frees the space and places this process into it anew (the
 * last placement leaves the space in place for the table check). */
int tearDownUnderLoad(int gate, int userId)
{
    waitForStart(gate);
    for (int round = 0; round < kTeardownRounds; ++round) {
        /* false is allowed when the space did not exist yet. */
        free_namespace(userId);
        if (!set_namespace(appUid(userId), 1, kSeinfo, kAppName))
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
