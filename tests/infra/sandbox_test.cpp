/*
 * The sandbox that every test program runs in.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "zv_test_support.h"

namespace {

bool sandboxed()
{
    const char *off = getenv("ZV_NO_SANDBOX");
    return off == nullptr || strcmp(off, "1") != 0;
}

size_t entriesIn(const char *path)
{
    DIR *dir = opendir(path);
    if (dir == nullptr)
        return SIZE_MAX;
    size_t count = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            ++count;
    }
    closedir(dir);
    return count;
}

TEST(Sandbox, DeviceDirectoriesAreFreshEmptyTmpfs)
{
    if (!sandboxed())
        GTEST_SKIP() << "ZV_NO_SANDBOX=1";
    struct Case {
        const char *path;
        uid_t owner;
    };
    for (const Case &c : {Case{"/data", 0}, Case{"/system", 0}, Case{"/dev/socket", 0},
                          Case{"/dev/socket/zv", 1000}}) {
        struct statfs fs;
        ASSERT_EQ(statfs(c.path, &fs), 0) << c.path;
        EXPECT_EQ(fs.f_type, static_cast<decltype(fs.f_type)>(TMPFS_MAGIC)) << c.path;
        struct stat st;
        ASSERT_EQ(stat(c.path, &st), 0) << c.path;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << c.path;
        EXPECT_EQ(st.st_uid, c.owner) << c.path;
        EXPECT_EQ(st.st_gid, static_cast<gid_t>(c.owner)) << c.path;
    }
    EXPECT_EQ(entriesIn("/data"), 0u);
    EXPECT_EQ(entriesIn("/system"), 0u);
    EXPECT_EQ(entriesIn("/dev/socket/zv"), 0u);
}

TEST(Sandbox, NoMountIsSharedWithTheHost)
{
    if (!sandboxed())
        GTEST_SKIP() << "ZV_NO_SANDBOX=1";
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    int count = 0;
    while (std::getline(mounts, line)) {
        ++count;
        EXPECT_EQ(line.find(" shared:"), std::string::npos) << line;
        EXPECT_EQ(line.find(" master:"), std::string::npos) << line;
    }
    EXPECT_GT(count, 0);
}

TEST(Sandbox, WritesDoNotReachTheHostRoot)
{
    if (!sandboxed())
        GTEST_SKIP() << "ZV_NO_SANDBOX=1";
    /* The process that started the test program lives outside the sandbox;
     * its root is the host's. */
    std::string hostRoot = "/proc/" + std::to_string(getppid()) + "/root";
    struct stat ours, host;
    ASSERT_EQ(stat("/", &ours), 0);
    ASSERT_EQ(stat((hostRoot + "/").c_str(), &host), 0) << hostRoot;
    ASSERT_FALSE(ours.st_dev == host.st_dev && ours.st_ino == host.st_ino)
        << "not inside the sandbox";
    for (const char *probe : {"/data/zv-probe", "/system/zv-probe", "/dev/socket/zv/zv-probe"}) {
        int fd = open(probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << probe;
        close(fd);
        std::string onHost = hostRoot + probe;
        EXPECT_NE(access(onHost.c_str(), F_OK), 0) << onHost;
        unlink(probe);
    }
}

TEST(Sandbox, DeviceNodesWork)
{
    char byte = 1;
    int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    ASSERT_EQ(read(zero, &byte, 1), 1);
    EXPECT_EQ(byte, 0);
    close(zero);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    EXPECT_EQ(write(null, &byte, 1), 1);
    close(null);
    int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(random, 0);
    EXPECT_EQ(read(random, &byte, 1), 1);
    close(random);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    close(master);
}

TEST(Sandbox, NestedSandboxGetsItsOwnFreshDirectories)
{
    if (!sandboxed())
        GTEST_SKIP() << "ZV_NO_SANDBOX=1";
    int fd = open("/data/outer", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string program = zvtest::builtProgram("zv-sandbox");
    EXPECT_EQ(zvtest::runProgram({program, "/bin/sh", "-c",
                                  "test ! -e /data/outer && test -d /dev/socket/zv && "
                                  "touch /data/inner"}),
              0);
    EXPECT_NE(access("/data/inner", F_OK), 0);
    EXPECT_EQ(zvtest::runProgram({program, "/nonexistent/program"}), 127);
    unlink("/data/outer");
}

} // namespace
