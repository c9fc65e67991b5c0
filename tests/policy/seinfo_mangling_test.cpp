#include <libnamespaces.h>

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "policy_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define ZV_TEST_HAS_LSAN 1
#endif

namespace zvtest {
namespace {

constexpr const char *kListPath = "/system/etc/security/namespace_exception_list";
constexpr const char *kTag = "Zenvola";
constexpr const char *kSource = "external/libnamespaces/src/seinfoMangling";
constexpr const char *kAppSeinfo = "sel_app";

/* Whether getSeinfoForApp gave pkg the label "default" in this process. */
bool excepted(const std::string &pkg)
{
    char *result = getSeinfoForApp(strdup(kAppSeinfo), pkg.c_str());
    bool isDefault = result != nullptr && strcmp(result, "default") == 0;
    free(result);
    return isDefault;
}

/* In a fresh process: one bit per probe, set when it was excepted. */
int exceptedMask(const std::vector<std::string> &probes)
{
    return inChild([&] {
        int mask = 0;
        for (size_t i = 0; i < probes.size(); ++i)
            mask |= excepted(probes[i]) ? 1 << i : 0;
        return mask;
    });
}

class SeinfoTest : public testing::Test {
protected:
    void SetUp() override
    {
        removeFile(kListPath);
        clearLog();
    }
    void TearDown() override { removeFile(kListPath); }
};

struct ParseCase {
    const char *name;
    std::string content;
    std::vector<std::string> probes;
    int expectedMask;
};

TEST_F(SeinfoTest, ListLinesAreSplitOnNewlineOnlyAndKeptByteForByte)
{
    const ParseCase cases[] = {
        {"leading spaces, comment, empty line",
         "  com.example.a\n# com.example.c\n\ncom.example.b\n",
         {"com.example.a", "com.example.b", "com.example.c", "# com.example.c"}, 0b0011},
        {"tab is part of the name", "\tcom.example.tab\n", {"com.example.tab", "\tcom.example.tab"}, 0b10},
        {"carriage return is part of the name", "com.example.crlf\r\nnext\r\n",
         {"com.example.crlf", "com.example.crlf\r", "next\r"}, 0b110},
        {"last line without newline counts", "first\nlast", {"first", "last"}, 0b11},
        {"spaces-only lines and indented comments add nothing", "   \n  # note\nname  \n",
         {"name", "name  ", "# note", "", "   "}, 0b00010},
        {"only newlines", "\n\n\n", {"", "\n"}, 0},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        writeText(kListPath, c.content);
        EXPECT_EQ(c.expectedMask, exceptedMask(c.probes));
    }
}

TEST_F(SeinfoTest, EachAddedNameIsLoggedAtDebugWithItsPlace)
{
    writeText(kListPath, "  com.example.a\n# comment\n");
    ASSERT_EQ(1, exceptedMask({"com.example.a"}));
    EXPECT_EQ(1, countLog("main", 'D', kTag,
                          std::string(kSource) + ":108 Added com.example.a to app exception list."));
    EXPECT_EQ(1, countTagged(kTag));
}

TEST_F(SeinfoTest, EmptyListExceptsNothingAndLogsNothing)
{
    writeText(kListPath, "");
    EXPECT_EQ(0, exceptedMask({"", "com.example.a"}));
    EXPECT_EQ(0, countTagged(kTag));
}

/* Without the file the label comes back untouched: same pointer, no message. */
TEST_F(SeinfoTest, MissingListReturnsSamePointerSilently)
{
    EXPECT_EQ(0, inChild([] {
        char *seinfo = strdup(kAppSeinfo);
        char *result = getSeinfoForApp(seinfo, "com.example.a");
        bool same = result == seinfo && strcmp(result, kAppSeinfo) == 0;
        free(result);
        return same ? 0 : 1;
    }));
    EXPECT_EQ(0, countTagged(kTag));
}

TEST_F(SeinfoTest, ListIsReadOnlyOnFirstCall)
{
    writeText(kListPath, "com.example.old\n");
    EXPECT_EQ(0, inChild([] {
        if (!excepted("com.example.old"))
            return 1;
        writeText(kListPath, "com.example.new\n");
        if (!excepted("com.example.old") || excepted("com.example.new"))
            return 2;
        removeFile(kListPath);
        return excepted("com.example.old") ? 0 : 3;
    }));
}

TEST_F(SeinfoTest, ListCreatedAfterFirstCallIsNotSeen)
{
    EXPECT_EQ(0, inChild([] {
        if (excepted("com.example.a"))
            return 1;
        writeText(kListPath, "com.example.a\n");
        return excepted("com.example.a") ? 2 : 0;
    }));
}

/* The loader uses pthread_once: threads racing on the first call see one
 * load, so each name is added (and logged) once. */
TEST_F(SeinfoTest, ConcurrentFirstCallsLoadOnce)
{
    writeText(kListPath, "com.example.a\n");
    EXPECT_EQ(0, inChild([] {
        constexpr int kThreads = 8;
        std::vector<pthread_t> threads(kThreads);
        std::vector<int> results(kThreads, 0);
        for (int i = 0; i < kThreads; ++i)
            pthread_create(&threads[i], nullptr, [](void *out) -> void * {
                *static_cast<int *>(out) = excepted("com.example.a") ? 1 : 0;
                return nullptr;
            }, &results[i]);
        int listed = 0;
        for (int i = 0; i < kThreads; ++i) {
            pthread_join(threads[i], nullptr);
            listed += results[i];
        }
        return listed == kThreads ? 0 : 1;
    }));
    EXPECT_EQ(1, countLog("main", 'D', kTag,
                          std::string(kSource) + ":108 Added com.example.a to app exception list."));
}

TEST_F(SeinfoTest, SymbolicLinkInPlaceOfListIsRefused)
{
    std::string target = workDir() + "/planted_list";
    writeText(target, "com.example.a\n");
    makeParents(kListPath);
    ASSERT_EQ(0, symlink(target.c_str(), kListPath));
    EXPECT_EQ(0, exceptedMask({"com.example.a"}));
    EXPECT_EQ(1, countLog("main", 'E', kTag,
                          std::string(kSource) + ":68  could not open file " + kListPath +
                              ":  " + strerror(ELOOP) + "."));
    removeFile(target);
}

/* Listed: the passed label is freed and a new "default" comes back;
 * unlisted: the same pointer. A leak or a double free shows in the
 * allocator's count (or under the leak checker with sanitizers). */
TEST_F(SeinfoTest, ListedLabelIsReplacedAndFreedUnlistedIsReturned)
{
    writeText(kListPath, "com.example.a\n");
    EXPECT_EQ(0, inChild([] {
        char *seinfo = strdup(kAppSeinfo);
        char *result = getSeinfoForApp(seinfo, "com.example.a");
        if (result == nullptr || strcmp(result, "default") != 0)
            return 1;
        free(result);
        seinfo = strdup(kAppSeinfo);
        if (getSeinfoForApp(seinfo, "com.example.other") != seinfo)
            return 2;
        free(seinfo);
        if (getSeinfoForApp(nullptr, "com.example.other") != nullptr)
            return 3;
        constexpr int kRounds = 1000;
#ifdef ZV_TEST_HAS_LSAN
        for (int i = 0; i < kRounds; ++i)
            free(getSeinfoForApp(strdup(kAppSeinfo), "com.example.a"));
        return __lsan_do_recoverable_leak_check() == 0 ? 0 : 4;
#else
        size_t before = mallinfo2().uordblks;
        for (int i = 0; i < kRounds; ++i)
            free(getSeinfoForApp(strdup(kAppSeinfo), "com.example.a"));
        /* A leaked label would hold at least 16 bytes per round. */
        return mallinfo2().uordblks - before < kRounds * 16 ? 0 : 4;
#endif
    }));
}

} // namespace
} // namespace zvtest
