/*
 * Once the exception list is loaded and a user's flags are cached, the
 * policy lookups make no system call but the allocator's: a child runs them
 * under a seccomp filter that kills the process on any other call.
 */
#include <libnamespaces.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>

#include "policy_fixture.h"
#include "syscall_filter.h"

namespace zvtest {
namespace {

constexpr const char *kListPath = "/system/etc/security/namespace_exception_list";
constexpr const char *kUserXml = "/data/system/users/10.xml";
constexpr int kRounds = 10000;

/* Allows the allocator's calls and the exit; kills on everything else. */
bool allowOnlyAllocatorAndExit()
{
    return allowOnlySystemCalls({
        __NR_brk, __NR_mmap, __NR_munmap, __NR_mremap, __NR_madvise,
#if defined(__SANITIZE_ADDRESS__)
        /* The sanitizer allocator looks at the signal stack when it maps. */
        __NR_sigaltstack,
#endif
    });
}

void policyLookups()
{
    free(getSeinfoForApp(strdup("sel_app"), "com.example.listed"));
    char seinfo[] = "sel_app";
    if (getSeinfoForApp(seinfo, "com.example.unlisted") != seinfo)
        _exit(2);
    int first = 0, second = 0;
    if (get_space_flags(10, &first, &second) != 0 || first != 1)
        _exit(3);
}

/* Status of a child that loads, warms up, then runs body under the filter. */
int underFilter(const std::function<void()> &body)
{
    return inChild([&] {
        policyLookups(); /* first calls: the file reads happen here */
        if (!allowOnlyAllocatorAndExit())
            return 1;
        for (int i = 0; i < kRounds; ++i)
            body();
        _exit(0);
        return 0;
    });
}

TEST(PolicySyscallTest, LoadedLookupsMakeNoSystemCall)
{
    writeText(kListPath, "com.example.listed\n");
    writeText(kUserXml, "<user id=\"10\" flags=\"268435456\"/>\n");
    EXPECT_EQ(0, underFilter(policyLookups));
    /* The filter itself bites: one plain system call ends the child. */
    EXPECT_EQ(-1, underFilter([] { syscall(__NR_getpid); }));
    removeFile(kListPath);
    removeFile(kUserXml);
}

} // namespace
} // namespace zvtest
