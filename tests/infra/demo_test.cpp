/*
 * The demo checks its own steps and reports them in its exit status.
 */
#include <gtest/gtest.h>

#include "zv_test_support.h"

namespace {

TEST(Demo, EveryStepEndsAsExpected)
{
    EXPECT_EQ(zvtest::runProgram({zvtest::builtProgram("zv-demo")}, 30000), 0);
}

} // namespace
