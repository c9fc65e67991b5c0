#include <libnamespaces.h>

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

class SpaceFlagsTest : public testing::Test {
protected:
    void SetUp() override { clearLog(); }
    void TearDown() override
    {
        for (int user : {0, 10, 99})
            removeFile(userXml(user));
    }
    /* First call of a fresh process, so the cache starts empty. */
    Answer askFresh(int user) { return decode(inChild([user] { return encode(ask(user)); })); }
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

} // namespace
} // namespace zvtest
