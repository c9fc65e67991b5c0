/* A space's network mode: bit 28 of its table's flags and its one record. */
#include "network_fixture.h"

namespace zvtest {
namespace {

class NetworkModeTest : public SpaceNetworkTest {};

constexpr uint32_t kOtherFlags = 0x8000000fu;

TEST_F(NetworkModeTest, ModeSetsOrClearsBitTwentyEightAloneAndIsSentUnchanged)
{
    setUpSpace();
    table->tableFlags = kOtherFlags;
    for (int mode : {5, 0, -1, 0, 1}) {
        SCOPED_TRACE(mode);
        size_t before = recordBytes().size();
        EXPECT_EQ(1, setSpaceNetworkMode(0, mode));
        EXPECT_EQ(kOtherFlags | (mode != 0 ? ZV_TABLE_FLAG_NETWORK_MODE : 0u), table->tableFlags);
        std::vector<std::string> sent = recordBytes();
        ASSERT_EQ(before + 1, sent.size());
        EXPECT_EQ(hexOf(initRecord(ZV_CMD_SET_SPACE_NETWORK_MODE, mode, 0, 1, 0)), sent.back());
    }
}

TEST_F(NetworkModeTest, AnswerOtherThanZeroGivesZeroAndTheFlagStays)
{
    setUpSpace({"--reply", "-17=1"});
    EXPECT_EQ(0, setSpaceNetworkMode(0, 1));
    EXPECT_EQ(ZV_TABLE_FLAG_NETWORK_MODE, table->tableFlags);
    EXPECT_EQ(1u, recordBytes().size());
}

TEST_F(NetworkModeTest, DisabledNetworkNamespacesGiveZeroAndSendNothing)
{
    setUpSpace({"--reply", "-9=26"});
    namespaceData->netNamespacesDisabled = 1;
    EXPECT_EQ(0, setSpaceNetworkMode(0, 1));
    EXPECT_EQ(0u, table->tableFlags);
    /* Records arrive in order: after this one's reply, an earlier one would be recorded. */
    EXPECT_EQ(26, tunCreate(0, 1400));
    std::vector<std::string> expected = {hexOf(initRecord(ZV_CMD_TUN_CREATE, 1400, 0, 1, 0))};
    EXPECT_EQ(expected, recordBytes());
}

TEST_F(NetworkModeTest, SpaceWithoutTableGivesZeroWithBothMessages)
{
    setUpSpace();
    EXPECT_EQ(0, setSpaceNetworkMode(5, 1));
    EXPECT_EQ(1, countNs('W', "getNamespaceTable",
                         "unable to find an allocated namespace table for user 5; it may not be required"));
    EXPECT_EQ(1, countNs('E', "setSpaceNetworkMode", "No namespace found for uid 5."));
    EXPECT_TRUE(recordBytes().empty());
}

int modeWithoutRegion(void *)
{
    namespaceData = nullptr; /* an application's uid obtains none */
    return setSpaceNetworkMode(0, 1);
}

/* Without the region the answer is 1, and nothing is recorded or sent. */
TEST_F(NetworkModeTest, RegionThatCannotBeObtainedAnswersOneAndChangesNothing)
{
    setUpSpace();
    EXPECT_EQ(1, runAs(10057, 10057, modeWithoutRegion, nullptr));
    EXPECT_EQ(0u, table->tableFlags);
}

} // namespace
} // namespace zvtest
