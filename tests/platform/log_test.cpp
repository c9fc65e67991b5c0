#include <android/log.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform_test_util.h"

using platformtest::ScopedEnv;
using platformtest::TempDir;

namespace {

std::vector<std::string> splitLines(const std::string &content)
{
    std::vector<std::string> lines;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string expectedLine(const char *buffer, char priority, const char *tag, const std::string &text)
{
    return std::string(buffer) + " " + priority + " " + std::to_string(getpid()) + " " + tag + ": " +
           text + "\n";
}

class LogTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string logPath = dir.file("log");
    ScopedEnv file{"ZV_LOG_FILE", logPath.c_str()};
    ScopedEnv level{"ZV_LOG_LEVEL", nullptr};

    /* The settings are read once per process: each test starts from its own. */
    void SetUp() override { ASSERT_EQ(zv_log_reload_settings(), 0); }

    std::string log() const { return platformtest::readFile(logPath); }
    void clearLog() const { ASSERT_EQ(truncate(logPath.c_str(), 0), 0); }
};

struct FormatCase {
    int bufID; /* -1: __android_log_print */
    int prio;
    const char *buffer;
    char letter;
};

TEST_F(LogTest, LineCarriesBufferNameAndPriorityLetter)
{
    const FormatCase cases[] = {
        {-1, ANDROID_LOG_DEBUG, "main", 'D'},
        {-1, ANDROID_LOG_INFO, "main", 'I'},
        {LOG_ID_MAIN, ANDROID_LOG_VERBOSE, "main", 'V'},
        {LOG_ID_RADIO, ANDROID_LOG_WARN, "radio", 'W'},
        {LOG_ID_EVENTS, ANDROID_LOG_INFO, "events", 'I'},
        {LOG_ID_SYSTEM, ANDROID_LOG_ERROR, "system", 'E'},
        {LOG_ID_CRASH, ANDROID_LOG_FATAL, "crash", 'F'},
        /* Numbers outside the letters clamp to the nearest one; unknown
         * buffers go to main. */
        {-1, ANDROID_LOG_UNKNOWN, "main", 'V'},
        {-1, ANDROID_LOG_DEFAULT, "main", 'V'},
        {-1, ANDROID_LOG_SILENT, "main", 'F'},
        {-1, 42, "main", 'F'},
        {17, ANDROID_LOG_ERROR, "main", 'E'},
        {-3, ANDROID_LOG_ERROR, "main", 'E'},
    };
    std::string expected;
    for (const FormatCase &c : cases) {
        int rc = c.bufID == -1 ? __android_log_print(c.prio, "Tag", "value %d of %s", 7, "x")
                               : __android_log_buf_print(c.bufID, c.prio, "Tag", "value %d of %s", 7, "x");
        std::string line = expectedLine(c.buffer, c.letter, "Tag", "value 7 of x");
        EXPECT_EQ(rc, static_cast<int>(line.size())) << c.buffer << " " << c.prio;
        expected += line;
    }
    EXPECT_EQ(log(), expected);
}

TEST_F(LogTest, VprintFormatsItsArguments)
{
    auto vlog = [](const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        int rc = __android_log_vprint(ANDROID_LOG_WARN, "V", fmt, ap);
        va_end(ap);
        return rc;
    };
    EXPECT_GT(vlog("%s:%d:%d", "fn", 12, 3), 0);
    EXPECT_EQ(log(), expectedLine("main", 'W', "V", "fn:12:3"));
}

TEST_F(LogTest, MinimumPriorityDropsLowerMessages)
{
    struct LevelCase {
        const char *level;
        int lowestKept; /* ANDROID_LOG_SILENT: nothing kept */
    };
    const LevelCase cases[] = {
        {"D", ANDROID_LOG_DEBUG}, {"3", ANDROID_LOG_DEBUG}, {"I", ANDROID_LOG_INFO},
        {"w", ANDROID_LOG_WARN},  {"6", ANDROID_LOG_ERROR}, {"F", ANDROID_LOG_FATAL},
        {"S", ANDROID_LOG_SILENT}, {"8", ANDROID_LOG_SILENT},
        /* Unreadable settings let everything through. */
        {"", ANDROID_LOG_VERBOSE}, {"X", ANDROID_LOG_VERBOSE}, {"44", ANDROID_LOG_VERBOSE},
        {" ", ANDROID_LOG_VERBOSE}, {"1", ANDROID_LOG_VERBOSE}, {"9", ANDROID_LOG_VERBOSE},
    };
    for (const LevelCase &c : cases) {
        ScopedEnv setting("ZV_LOG_LEVEL", c.level);
        ASSERT_EQ(zv_log_reload_settings(), 0);
        clearLog();
        for (int prio = ANDROID_LOG_VERBOSE; prio <= ANDROID_LOG_FATAL; ++prio) {
            int rc = __android_log_print(prio, "T", "p%d", prio);
            EXPECT_EQ(rc > 0, prio >= c.lowestKept) << "level " << c.level << " prio " << prio;
        }
        std::vector<std::string> lines = splitLines(log());
        int expected = c.lowestKept > ANDROID_LOG_FATAL ? 0 : ANDROID_LOG_FATAL - c.lowestKept + 1;
        EXPECT_EQ(static_cast<int>(lines.size()), expected) << "level " << c.level;
    }
}

TEST_F(LogTest, FilteredMessageIsNeverFormatted)
{
    /* Formatting this argument would crash the child. */
    const char *poison = reinterpret_cast<const char *>(16);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("ZV_LOG_LEVEL", "I", 1);
        zv_log_reload_settings();
        _exit(__android_log_print(ANDROID_LOG_DEBUG, "T", "%s", poison) == 0 ? 0 : 1);
    }
    EXPECT_EQ(platformtest::waitChild(child, 10), 0);
    EXPECT_EQ(log(), "");
}

/* The log formats the common conversions itself and hands the rest to the
 * C library: either way the text is what printf makes of it. */
TEST_F(LogTest, TextIsWhatPrintfMakesOfTheFormat)
{
    std::string expected;
    char text[256];
    const char *volatile none = nullptr;
#define LOG_AND_PRINT(...)                                                                         \
    do {                                                                                           \
        snprintf(text, sizeof(text), __VA_ARGS__);                                                 \
        expected += expectedLine("main", 'I', "F", text);                                          \
        __android_log_print(ANDROID_LOG_INFO, "F", __VA_ARGS__);                                   \
    } while (0)
    LOG_AND_PRINT("%d %i %d %d", INT_MIN, INT_MAX, 0, -7);
    LOG_AND_PRINT("%u %x %x", UINT_MAX, 0xdeadbeefu, 0u);
    LOG_AND_PRINT("%ld %lu %lld %llu %zu %lx", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX, SIZE_MAX,
                  0xabcUL);
    LOG_AND_PRINT("%s|%s|%c|%%|100%%", "text", none, 'c');
    LOG_AND_PRINT("plain text with no conversion");
    /* Handed on: flags, width, precision, other conversions. */
    LOG_AND_PRINT("%5d|%-4s|%05u|%.2s|%+d", 42, "ab", 7u, "xyz", 3);
    LOG_AND_PRINT("%p %f %X %o %hd", reinterpret_cast<void *>(0x1234), 1.5, 0xabu, 8u,
                  static_cast<short>(-2));
    LOG_AND_PRINT("%s %d then %08x", "mixed", 1, 0x2au);
#undef LOG_AND_PRINT
    EXPECT_EQ(log(), expected);
}

TEST_F(LogTest, LineBreaksInTextOrTagDoNotSplitTheLine)
{
    __android_log_print(ANDROID_LOG_INFO, "T", "one\ntwo\r\nthree\n\n");
    __android_log_print(ANDROID_LOG_INFO, "a\nb", "x");
    EXPECT_EQ(log(), expectedLine("main", 'I', "T", "one two  three") + expectedLine("main", 'I', "a b", "x"));
}

TEST_F(LogTest, LongMessageIsCutToOneBoundedLine)
{
    std::string text(10000, 'x');
    int rc = __android_log_print(ANDROID_LOG_ERROR, "T", "%s", text.c_str());
    std::string content = log();
    EXPECT_EQ(rc, static_cast<int>(content.size()));
    EXPECT_EQ(content.size(), 4096u);
    ASSERT_EQ(splitLines(content).size(), 1u);
    EXPECT_EQ(content.back(), '\n');
    EXPECT_EQ(content.rfind(std::string("main E ") + std::to_string(getpid()) + " T: xxx", 0), 0u);

    /* A tag that fills the whole line leaves no room for text but still ends it. */
    clearLog();
    std::string tag(5000, 't');
    rc = __android_log_print(ANDROID_LOG_ERROR, tag.c_str(), "text");
    content = log();
    EXPECT_EQ(rc, static_cast<int>(content.size()));
    EXPECT_EQ(splitLines(content).size(), 1u);
    EXPECT_EQ(content.back(), '\n');
}

/* The settings hold until they are read again, then apply at once. */
TEST_F(LogTest, ReloadedSettingsTakeEffectAtTheNextMessage)
{
    std::string second = dir.file("second");
    __android_log_print(ANDROID_LOG_INFO, "T", "first");
    {
        ScopedEnv other("ZV_LOG_FILE", second.c_str());
        ScopedEnv quiet("ZV_LOG_LEVEL", "E");
        __android_log_print(ANDROID_LOG_INFO, "T", "still first");
        ASSERT_EQ(zv_log_reload_settings(), 0);
        __android_log_print(ANDROID_LOG_INFO, "T", "dropped");
        __android_log_print(ANDROID_LOG_ERROR, "T", "second");
    }
    ASSERT_EQ(zv_log_reload_settings(), 0);
    __android_log_print(ANDROID_LOG_INFO, "T", "third");
    EXPECT_EQ(platformtest::readFile(second), expectedLine("main", 'E', "T", "second"));
    EXPECT_EQ(log(), expectedLine("main", 'I', "T", "first") + expectedLine("main", 'I', "T", "still first") +
                         expectedLine("main", 'I', "T", "third"));
}

/* A child writes its own pid, also when it was made without the C
 * library's fork (so without its fork handlers). */
TEST_F(LogTest, ChildWritesItsOwnPidHoweverItWasForked)
{
    __android_log_print(ANDROID_LOG_INFO, "T", "parent");
    std::string expected = expectedLine("main", 'I', "T", "parent");
    const bool rawClone[] = {false, true};
    for (bool raw : rawClone) {
        clearLog();
        pid_t child = raw ? static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)) : fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(__android_log_print(ANDROID_LOG_INFO, "T", "child") > 0 ? 0 : 1);
        EXPECT_EQ(platformtest::waitChild(child, 10), 0);
        std::string line = "main I " + std::to_string(child) + " T: child\n";
        EXPECT_EQ(log(), line) << (raw ? "raw clone" : "fork");
    }
    clearLog();
    __android_log_print(ANDROID_LOG_INFO, "T", "parent");
    EXPECT_EQ(log(), expected);
}

TEST_F(LogTest, LogFileIsCreatedPrivate)
{
    unlink(logPath.c_str());
    mode_t old = umask(0);
    ASSERT_EQ(zv_log_reload_settings(), 0);
    __android_log_print(ANDROID_LOG_INFO, "T", "x");
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(logPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LogTest, StderrIsTheSinkWithoutALogFileAndErrorsComeBackNegative)
{
    std::string captured = dir.file("stderr");
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    int capture = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(capture, 0);
    int toStderr, toUnopenable, toClosed;
    {
        dup2(capture, STDERR_FILENO);
        ScopedEnv none("ZV_LOG_FILE", nullptr);
        EXPECT_EQ(zv_log_reload_settings(), 0);
        toStderr = __android_log_print(ANDROID_LOG_WARN, "T", "to stderr");
        ScopedEnv unopenable("ZV_LOG_FILE", dir.path.c_str()); /* a directory */
        EXPECT_EQ(zv_log_reload_settings(), -EISDIR);
        toUnopenable = __android_log_print(ANDROID_LOG_WARN, "T", "fallback");
        close(STDERR_FILENO);
        toClosed = __android_log_print(ANDROID_LOG_WARN, "T", "lost");
        dup2(saved, STDERR_FILENO);
    }
    close(saved);
    close(capture);
    EXPECT_EQ(platformtest::readFile(captured),
              expectedLine("main", 'W', "T", "to stderr") + expectedLine("main", 'W', "T", "fallback"));
    EXPECT_GT(toStderr, 0);
    EXPECT_GT(toUnopenable, 0);
    EXPECT_EQ(toClosed, -EBADF);
}

/* Writers in several processes append at once: every line must arrive whole,
 * which holds only when each message is one write to an O_APPEND file. */
TEST_F(LogTest, ConcurrentWritersNeverInterleaveOrSplitLines)
{
    constexpr int kWriters = 6;
    constexpr int kMessages = 300;
    const std::string filler(3000, 'f');
    std::vector<pid_t> children;
    std::set<int> writers;
    for (int w = 0; w < kWriters; ++w) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int m = 0; m < kMessages; ++m)
                __android_log_buf_print(LOG_ID_SYSTEM, ANDROID_LOG_INFO, "W", "%d %d %s", w, m,
                                        filler.c_str());
            _exit(0);
        }
        children.push_back(child);
        writers.insert(child);
    }
    for (pid_t child : children)
        EXPECT_EQ(platformtest::waitChild(child, 30), 0);

    std::map<std::string, int> seen;
    std::vector<std::string> lines = splitLines(log());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kMessages));
    for (const std::string &line : lines) {
        int pid, w, m;
        char letter;
        char buffer[16];
        char text[4096];
        ASSERT_EQ(sscanf(line.c_str(), "%15s %c %d W: %d %d %4095s", buffer, &letter, &pid, &w, &m, text), 6)
            << line.substr(0, 80);
        EXPECT_STREQ(buffer, "system");
        EXPECT_EQ(writers.count(pid), 1u) << "not a writer's pid: " << pid;
        EXPECT_EQ(letter, 'I');
        EXPECT_EQ(text, filler);
        seen[std::to_string(w) + "/" + std::to_string(m)]++;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kMessages));
}

} // namespace
