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

namespace zvtest {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

constexpr const char *kListPath = "/system/etc/security/namespace_exception_list";
constexpr const char *kUserXml = "/data/system/users/10.xml";
constexpr int kRounds = 10000;

#define ZV_ALLOW(nr) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)

/* Allows the allocator's calls and the exit; kills on everything else. */
bool allowOnlyAllocatorAndExit()
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        ZV_ALLOW(__NR_brk),
        ZV_ALLOW(__NR_mmap),
        ZV_ALLOW(__NR_munmap),
        ZV_ALLOW(__NR_mremap),
        ZV_ALLOW(__NR_madvise),
#if defined(__SANITIZE_ADDRESS__)
        /* The sanitizer allocator looks at the signal stack when it maps. */
        ZV_ALLOW(__NR_sigaltstack),
#endif
        ZV_ALLOW(__NR_exit),
        ZV_ALLOW(__NR_exit_group),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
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
