#include <libnamespaces.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "policy_fixture.h"

namespace zvtest {
namespace {

constexpr const char *kTag = "ZenvolaXML";

std::string userXml(int user)
{
    return "/data/system/users/" + std::to_string(user) + ".xml";
}

std::string userDocument(const std::string &flags, const std::string &root = "user")
{
    return "<?xml version='1.0' encoding='utf-8' standalone='yes' ?>\n<" + root +
           " id=\"10\" serialNumber=\"10\" flags=\"" + flags + "\" created=\"0\">\n"
           "    <name>Owner</name>\n</" + root + ">\n";
}

/* One call: result and both out-values as one small number, so that a
 * forked child can report it. */
struct Answer {
    int result;
    int first;
    int second;
    bool operator==(const Answer &o) const
    {
        return result == o.result && first == o.first && second == o.second;
    }
};

void PrintTo(const Answer &a, std::ostream *os)
{
    *os << "{" << a.result << ", " << a.first << ", " << a.second << "}";
}

int encode(const Answer &a)
{
    return (a.result + 1) << 4 | (a.first & 3) << 2 | (a.second & 3);
}

Answer decode(int code)
{
    return {(code >> 4) - 1, (code >> 2) & 3, code & 3};
}

Answer ask(int user)
{
    Answer a = {0, 7, 7}; /* 7 shows a value that was not written */
    a.result = get_space_flags(user, &a.first, &a.second);
    return a;
}

const Answer kMarked = {0, 1, 1};
const Answer kNotMarked = {0, 0, 0};
const Answer kFailed = {-1, 0, 0};
/* The child crashed or did not answer in time. */
const Answer kNoAnswer = {-99, -99, -99};

/* Every answer comes within this; a caller blocked in open() or a parser
 * deep in recursion shows as kNoAnswer. */
constexpr int kAnswerTimeoutMs = 10000;

class SpaceFlagsTest : public testing::Test {
protected:
    void SetUp() override { clearLog(); }
    void TearDown() override
    {
        for (int user : {0, 10, 99})
            removeFile(userXml(user));
    }
    /* First call of a fresh process, so the cache starts empty; before
     * runs in that process first. */
    Answer askFresh(int user, const std::function<void()> &before = nullptr)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (before)
                before();
            _exit(encode(ask(user)));
        }
        int code = waitChild(pid, kAnswerTimeoutMs);
        return code < 0 ? kNoAnswer : decode(code);
    }
    /* The file of user 10 is refused as unloadable: one line naming it. */
    void expectRefused(const char *what, const std::function<void()> &before = nullptr)
    {
        SCOPED_TRACE(what);
        clearLog();
        EXPECT_EQ(kFailed, askFresh(10, before));
        EXPECT_EQ(1, countLog("main", 'E', kTag, "Could not load xml file: " + userXml(10)));
        EXPECT_EQ(1, countTagged(kTag));
    }
};

TEST_F(SpaceFlagsTest, MarkIsBit28OfTheLow32BitsOfTheDecimalValue)
{
    struct Case {
        const char *flags;
        Answer expected;
    } const cases[] = {
        {"268435456", kMarked},   {"0", kNotMarked},         {"-1", kMarked},
        {"-2147483648", kNotMarked}, {"letters", kNotMarked}, {"  +268435456", kMarked},
        {" -1", kMarked},         {"268435456trailing", kMarked}, {"536870912", kNotMarked},
        {"4563402752", kMarked} /* 0x110000000: bit 28 in the low word */,
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        writeText(userXml(10), userDocument(c.flags));
        EXPECT_EQ(c.expected, askFresh(10));
    }
    EXPECT_EQ(0, countTagged(kTag));
}

TEST_F(SpaceFlagsTest, SuccessIsCachedAndSurvivesFileChangeAndRemoval)
{
    writeText(userXml(10), userDocument("268435456"));
    writeText(userXml(0), userDocument("letters"));
    EXPECT_EQ(0, inChild([] {
        if (!(ask(10) == kMarked) || !(ask(0) == kNotMarked))
            return 1;
        writeText(userXml(10), userDocument("0"));
        if (!(ask(10) == kMarked))
            return 2;
        removeFile(userXml(10));
        removeFile(userXml(0));
        return ask(10) == kMarked && ask(0) == kNotMarked ? 0 : 3;
    }));
}

TEST_F(SpaceFlagsTest, FailureIsNotCached)
{
    EXPECT_EQ(0, inChild([] {
        if (!(ask(10) == kFailed))
            return 1;
        writeText(userXml(10), "<user flags=");
        if (!(ask(10) == kFailed))
            return 2;
        writeText(userXml(10), userDocument("268435456"));
        return ask(10) == kMarked ? 0 : 3;
    }));
}

TEST_F(SpaceFlagsTest, UserIdsOutside0To99AreRejected)
{
    writeText(userXml(99), userDocument("268435456"));
    EXPECT_EQ(kMarked, askFresh(99));
    for (int user : {100, -1}) {
        SCOPED_TRACE(user);
        clearLog();
        EXPECT_EQ(kFailed, askFresh(user));
        EXPECT_EQ(1, countLog("main", 'E', kTag, "Invalid uid: " + std::to_string(user)));
        EXPECT_EQ(1, countTagged(kTag));
    }
}

TEST_F(SpaceFlagsTest, MissingFileFailsWithoutLogLine)
{
    EXPECT_EQ(kFailed, askFresh(10));
    EXPECT_EQ(0, countTagged(kTag));
}

TEST_F(SpaceFlagsTest, NullOutPointerIsRefusedAndNothingWritten)
{
    writeText(userXml(10), userDocument("268435456"));
    int value = 7;
    EXPECT_EQ(-1, get_space_flags(10, &value, nullptr));
    EXPECT_EQ(-1, get_space_flags(10, nullptr, &value));
    EXPECT_EQ(7, value);
    EXPECT_EQ(2, countLog("main", 'E', kTag, "Invalid parameter."));
}

TEST_F(SpaceFlagsTest, AnyRootNameIsReadOnlyTheFirstElementCounts)
{
    writeText(userXml(10), "<profile flags=\"268435456\"/>\n<user flags=\"0\"/>\n");
    EXPECT_EQ(kMarked, askFresh(10));
    writeText(userXml(10), userDocument("268435456", "anything"));
    EXPECT_EQ(kMarked, askFresh(10));
}

struct BadFileCase {
    const char *name;
    const char *content;
    const char *message;
    bool withPath; /* the message ends with the file's path */
};

TEST_F(SpaceFlagsTest, BadFilesFailWithTheirMessageAndOutValuesZero)
{
    const std::string path = userXml(10);
    const BadFileCase cases[] = {
        {"no flags attribute", "<user id=\"10\"/>\n", "Could not find flags attribute.", false},
        {"not XML", "<user flags=", "Could not load xml file: ", true},
        {"empty file", "", "Could not load xml file: ", true},
        {"no element", "<?xml version='1.0'?>\n<!-- nothing -->\n", "Could not find user root", false},
    };
    for (const BadFileCase &c : cases) {
        SCOPED_TRACE(c.name);
        writeText(path, c.content);
        clearLog();
        EXPECT_EQ(kFailed, askFresh(10));
        EXPECT_EQ(1, countLog("main", 'E', kTag, c.message + (c.withPath ? path : "")));
        EXPECT_EQ(1, countTagged(kTag));
    }
}

/* Root element with the mark, then body inside it. */
std::string markedDocumentWith(const std::string &body)
{
    return "<?xml version='1.0' encoding='utf-8' standalone='yes' ?>\n"
           "<user id=\"10\" flags=\"268435456\">" + body + "</user>\n";
}

std::string repeated(const std::string &text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

/* levels elements nested inside each other (the root not counted). */
std::string nested(int levels)
{
    return repeated("<a>", levels) + repeated("</a>", levels);
}

TEST_F(SpaceFlagsTest, WhatIsNotARegularFileIsRefusedWithoutBlockingOrFollowingIt)
{
    const std::string path = userXml(10);
    const std::string real = "/data/system/users/real.xml";
    writeText(real, userDocument("268435456"));

    /* A FIFO with no writer: opening it to read would wait for ever. */
    ASSERT_EQ(0, mkfifo(path.c_str(), 0644)) << strerror(errno);
    expectRefused("FIFO");
    /* One that holds a marked user's document and has no writer left, so
     * that a reader gets the document and then the end, as from a file. */
    expectRefused("FIFO with a document in it", [&path] {
        const std::string served = userDocument("268435456");
        int keep = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (keep < 0 || writer < 0 ||
            write(writer, served.data(), served.size()) != static_cast<ssize_t>(served.size()))
            _exit(99);
        close(writer);
    });
    removeFile(path);

    ASSERT_EQ(0, symlink(real.c_str(), path.c_str()));
    expectRefused("link to a marked user's file");
    removeFile(path);

    ASSERT_EQ(0, mkdir(path.c_str(), 0755));
    expectRefused("directory");
    ASSERT_EQ(0, rmdir(path.c_str()));
    removeFile(real);
}

TEST_F(SpaceFlagsTest, FileOfMoreThan64KiBIsRefused)
{
    constexpr size_t kLimit = 64 * 1024;
    std::string document = userDocument("268435456");
    /* Trailing white space after the root is still a well-formed file. */
    writeText(userXml(10), document + std::string(kLimit - document.size(), '\n'));
    EXPECT_EQ(kMarked, askFresh(10));
    writeText(userXml(10), document + std::string(kLimit + 1 - document.size(), '\n'));
    expectRefused("64 KiB and one byte");
}

TEST_F(SpaceFlagsTest, NestingDeeperThan256LevelsIsRefusedBeforeParsing)
{
    /* The root and 255 levels below it are accepted, one more is not. */
    writeText(userXml(10), markedDocumentWith(nested(255)));
    EXPECT_EQ(kMarked, askFresh(10));
    writeText(userXml(10), markedDocumentWith(nested(256)));
    expectRefused("257 levels");
    /* As deep as fits in the size limit, well formed; and deep enough to
     * exhaust the stack of a recursive parser. */
    writeText(userXml(10), markedDocumentWith(nested(9000)));
    expectRefused("9,000 levels");
    writeText(userXml(10), repeated("<a>", 100000));
    expectRefused("100,000 levels");
}

/* End tags that the parser never sees as end tags do not lower the count:
 * each level below hides a "</a>" in a construct the parser reads as
 * something else, so a count that looked inside would stay near 1. */
TEST_F(SpaceFlagsTest, EndTagsInsideOtherConstructsDoNotLowerTheCount)
{
    struct Case {
        const char *name;
        const char *level;
    } const cases[] = {
        {"comment", "<a><!--</a>-->"},
        {"CDATA", "<a><![CDATA[</a>]]>"},
        {"double-quoted attribute", "<a x=\"</a>\">"},
        {"single-quoted attribute", "<a x='</a>'>"},
        {"character reference", "<a>&#</a>#;"},
        {"character reference in an attribute", "<a x=\"&#\"</a>#;\">"},
        {"declaration", "<a><?xml version=\"></a>\"?>"},
        /* Skipped as white space there in UTF-8 only. */
        {"byte-order mark in a declaration", "<a><?xml \xEF\xBB\xBFversion=\"></a>\"?>"},
        /* A lead byte of a UTF-8 sequence takes the next bytes with it. */
        {"bytes of a cut UTF-8 sequence", "<a>\xE0</a>"},
    };
    for (const Case &c : cases) {
        writeText(userXml(10), markedDocumentWith(repeated(c.level, 300) + repeated("</a>", 300)));
        expectRefused(c.name);
    }
}

/* Start tags that the parser reads as something else add nothing. */
TEST_F(SpaceFlagsTest, StartTagsInsideOtherConstructsDoNotCount)
{
    const std::string deep = repeated("<a>", 300);
    const std::string bodies[] = {
        "<!--" + deep + "-->",
        "<![CDATA[" + deep + "]]>",
        "<name x=\"" + deep + "\"/>",
        "<name x='" + deep + "'/>",
        /* Siblings: each closes before the next opens. */
        repeated("<a></a>", 300),
        "<!DOCTYPE x>",
        "<?pi ?>",
        "<name>Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x99\x82</name>",
    };
    for (const std::string &body : bodies) {
        SCOPED_TRACE(body.substr(0, 40));
        writeText(userXml(10), markedDocumentWith(body));
        EXPECT_EQ(kMarked, askFresh(10));
    }
}

} // namespace
} // namespace zvtest
