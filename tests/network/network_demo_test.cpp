/* The network demo checks its own steps and reports them in its exit status. */
#include "zv_test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(NetworkDemo, EveryStepEndsAsExpected)
{
    EXPECT_EQ(0, zvtest::runProgram({zvtest::builtProgram("zv-network-demo")}, 30000));
}

} // namespace
