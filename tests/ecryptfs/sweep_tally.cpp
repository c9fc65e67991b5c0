/*
 * Counts each fired fault for its scenario and for the whole program, and prints the program's
 * totals from a global test environment once the last test has ended.
 */
#include "sweep_tally.h"

#include <stdio.h>

#include <gtest/gtest.h>

namespace ecrtest {
namespace {

int gPassed = 0;
int gFailed = 0;

class SweepTotals : public ::testing::Environment {
public:
    void TearDown() override { printSweepTotals(); }
};

const ::testing::Environment *const gTotals =
    ::testing::AddGlobalTestEnvironment(new SweepTotals);

} // namespace

void countSweepCase(SweepTally &tally, FaultCall call, bool absorbed, bool wrong)
{
    ++tally.cases;
    tally.kinds.insert(faultCallName(call));
    // The flags add 0 or 1. They are counted independently, and only wrong decides between passed
    // and failed below.
    tally.absorbed += absorbed;
    tally.wrong += wrong;
    ++(wrong ? gFailed : gPassed);
}

void printSweepTally(const char *name, const SweepTally &tally)
{
    std::string seen;
    for (const std::string &kind : tally.kinds)
        seen += (seen.empty() ? "" : " ") + kind;
    printf("%s: %d faults (%d absorbed, %d wrong) over %s\n", name, tally.cases, tally.absorbed,
           tally.wrong, seen.c_str());
    // Flushed at once, so the line is not lost if the program ends abruptly later.
    fflush(stdout);
}

void printSweepTotals(int extraFailed)
{
    printf("fault sweep: %d cases passed, %d failed\n", gPassed, gFailed + extraFailed);
    fflush(stdout);
}

} // namespace ecrtest
