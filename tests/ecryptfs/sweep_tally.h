/*
 * The counts of a fault sweep program (the storage and the service sweeps):
 * per scenario, the faults it took, how many it absorbed and how many it
 * got wrong, over which kinds of call; for the whole program, the cases
 * passed and failed, printed at its end as "fault sweep: N cases passed,
 * N failed" for the stage script.
 */
#pragma once

#include <set>
#include <string>

#include "fault_layer.h"

namespace ecrtest {

struct SweepTally {
    int cases = 0;
    int absorbed = 0;
    int wrong = 0;
    std::set<std::string> kinds; /* the names of the calls that failed */
};

/* Counts one fired fault of the call in the scenario's tally and in the
 * program's totals. */
void countSweepCase(SweepTally &tally, FaultCall call, bool absorbed, bool wrong);

/* The scenario's line: "<name>: N faults (N absorbed, N wrong) over
 * <kinds>". */
void printSweepTally(const char *name, const SweepTally &tally);

/* The program's line, with extraFailed more failed cases (a case that hung
 * and ends the program before it is counted). Printed once by itself at the
 * end of the tests. */
void printSweepTotals(int extraFailed = 0);

} // namespace ecrtest
