/*
 * Main of the tests that run inside the test virtual machine. It refuses to
 * run elsewhere (the tests mount over /data and change the user keyring) and
 * ends with one summary line that the host script reads back:
 *     N passed, N failed, N skipped
 */
#include <stdio.h>

#include <gtest/gtest.h>

#include "vm_support.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!zvvm::inGuest()) {
        fprintf(stderr,
                "vm_tests runs only inside the test virtual machine "
                "(scripts/vm/run-vm-tests.sh); %s=1 is not set\n",
                zvvm::kGuestVariable);
        return 2;
    }
    int rc = RUN_ALL_TESTS();
    const testing::UnitTest *unit = testing::UnitTest::GetInstance();
    fflush(stdout);
    printf("%d passed, %d failed, %d skipped\n", unit->successful_test_count(),
           unit->failed_test_count(), unit->skipped_test_count());
    fflush(stdout);
    return rc;
}
