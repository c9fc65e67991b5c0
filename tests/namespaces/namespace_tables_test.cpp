#include "library_fixture.h"

#include <stdlib.h>

#include <memory>

namespace zvtest {
namespace {

class TablesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        data.reset(static_cast<NamespaceData *>(calloc(1, sizeof(NamespaceData))));
        ASSERT_NE(nullptr, data);
        clearLog();
    }
    int slotOf(const NamespaceTable *table) const
    {
        return table == nullptr ? -1 : static_cast<int>(table - data->tables);
    }
    std::unique_ptr<NamespaceData, decltype(&free)> data{nullptr, free};
};

TEST_F(TablesTest, SameUserTwiceYieldsTwoSlotsFoundLowestFirst)
{
    EXPECT_EQ(0, slotOf(createNamespaceTable(data.get(), 10)));
    EXPECT_EQ(1, slotOf(createNamespaceTable(data.get(), 10)));
    EXPECT_EQ(1, data->tables[1].inUse);
    EXPECT_EQ(10, data->tables[1].user);
    EXPECT_EQ(0, slotOf(getNamespaceTable(data.get(), 10)));
    freeNamespaceTable(data.get(), 10);
    EXPECT_EQ(1, slotOf(getNamespaceTable(data.get(), 10)));
    freeNamespaceTable(data.get(), 10);
    EXPECT_EQ(-1, slotOf(getNamespaceTable(data.get(), 10)));
    static const NamespaceTable zero = {};
    EXPECT_EQ(0, memcmp(&zero, &data->tables[1], sizeof(zero)));
}

TEST_F(TablesTest, FreedSlotIsReusedAndOtherFieldsKept)
{
    for (int user = 0; user < 6; ++user)
        ASSERT_EQ(user, slotOf(createNamespaceTable(data.get(), 100 + user)));
    data->tables[3].initPid = 77;
    freeNamespaceTable(data.get(), 103);
    EXPECT_EQ(0, data->tables[3].initPid) << "a freed slot is all zero";
    data->tables[3].tableFlags = ZV_TABLE_FLAG_NETWORK_MODE;
    EXPECT_EQ(3, slotOf(createNamespaceTable(data.get(), 200)));
    EXPECT_EQ(ZV_TABLE_FLAG_NETWORK_MODE, data->tables[3].tableFlags);
}

TEST_F(TablesTest, TwentyFirstAllocationFailsAndChangesNothing)
{
    for (int i = 0; i < ZV_NAMESPACE_TABLES; ++i)
        ASSERT_NE(nullptr, createNamespaceTable(data.get(), i));
    NamespaceData before = *data;
    EXPECT_EQ(nullptr, createNamespaceTable(data.get(), 50));
    EXPECT_EQ(0, memcmp(&before, data.get(), sizeof(before)));
    EXPECT_EQ(1, countNs('E', "createNamespaceTable", "all namespace tables have already been allocated"));
}

TEST_F(TablesTest, FreeSlotNeverMatchesAndFreeingNothingIsReported)
{
    data->tables[0].user = 12; /* inUse stays 0 */
    EXPECT_EQ(nullptr, getNamespaceTable(data.get(), 12));
    EXPECT_EQ(1, countNs('W', "getNamespaceTable",
                         "unable to find an allocated namespace table for user 12; it may not be required"));
    NamespaceData before = *data;
    freeNamespaceTable(data.get(), 12);
    EXPECT_EQ(0, memcmp(&before, data.get(), sizeof(before)));
    EXPECT_EQ(1, countNs('E', "freeNamespaceTable", "nothing freed"));
}

TEST_F(TablesTest, NullRegionIsReportedByEachOperation)
{
    EXPECT_EQ(nullptr, createNamespaceTable(nullptr, 2));
    EXPECT_EQ(nullptr, getNamespaceTable(nullptr, 2));
    freeNamespaceTable(nullptr, 2);
    for (const char *name : {"createNamespaceTable", "getNamespaceTable", "freeNamespaceTable"})
        EXPECT_EQ(1, countNs('E', name, "data is null")) << name;
}

} // namespace
} // namespace zvtest
