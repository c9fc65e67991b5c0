#include <zvutil/zvutil.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_test_util.h"

using platformtest::TempDir;

namespace {

/* ---- open_zv_svc ---- */

class ClientSocketTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string base = dir.file("client");
    std::vector<int> fds;

    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
    }

    /* Opens and keeps the socket; returns it, or -1 with errno. */
    int openClient(int id, struct sockaddr_un *addr = nullptr)
    {
        struct sockaddr_un local;
        int fd = -1;
        if (open_zv_svc(&fd, base.c_str(), addr != nullptr ? addr : &local, id) != 0)
            return -1;
        fds.push_back(fd);
        return fd;
    }

};

/* As on the device: whichever id, the name is the base and the id. */
TEST_F(ClientSocketTest, NameIsTheBaseAndTheIdInDecimal)
{
    for (int id : {5, 123, 0, -1, -4243}) {
        std::string name = base + std::to_string(id);
        struct sockaddr_un addr;
        memset(&addr, 0x5a, sizeof(addr));
        int fd = openClient(id, &addr);
        ASSERT_GE(fd, 0) << id << ": " << strerror(errno);
        EXPECT_EQ(addr.sun_family, AF_UNIX);
        EXPECT_EQ(std::string(addr.sun_path), name);
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISSOCK(st.st_mode));

        struct sockaddr_un bound;
        socklen_t len = sizeof(bound);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &len), 0);
        EXPECT_EQ(std::string(bound.sun_path), name);
    }
}

TEST_F(ClientSocketTest, SocketIsCloseOnExecDatagramWithAGroupOnlyFile)
{
    const mode_t umasks[] = {0, 077, 022};
    int id = 1;
    for (mode_t mask : umasks) {
        mode_t old = umask(mask);
        struct sockaddr_un addr;
        int fd = openClient(id++, &addr);
        umask(old);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        int type = 0, domain = 0;
        socklen_t len = sizeof(type);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
        len = sizeof(domain);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len), 0);
        EXPECT_EQ(type, SOCK_DGRAM);
        EXPECT_EQ(domain, AF_UNIX);
        struct stat st;
        ASSERT_EQ(stat(addr.sun_path, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u) << "umask " << std::oct << mask;
    }
}

TEST_F(ClientSocketTest, DatagramsKeepTheirBoundaries)
{
    struct sockaddr_un to;
    int a = openClient(1);
    int b = openClient(2, &to);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::string first(10, '1'), second(300, '2');
    for (const std::string &msg : {first, second})
        ASSERT_EQ(sendto(a, msg.data(), msg.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)),
                  static_cast<ssize_t>(msg.size()));
    char buf[1024];
    EXPECT_EQ(recv(b, buf, sizeof(buf), MSG_DONTWAIT), 10);
    EXPECT_EQ(recv(b, buf, sizeof(buf), MSG_DONTWAIT), 300);
    EXPECT_EQ(recv(b, buf, sizeof(buf), MSG_DONTWAIT), -1);
}

TEST_F(ClientSocketTest, LivePathIsNeverStolen)
{
    struct sockaddr_un addr;
    int holder = openClient(7, &addr);
    ASSERT_GE(holder, 0);

    int fdsBefore = platformtest::countOpenFds();
    int fd = 12345;
    struct sockaddr_un other;
    memset(&other, 0x5a, sizeof(other));
    errno = 0;
    EXPECT_EQ(open_zv_svc(&fd, base.c_str(), &other, 7), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(fd, 12345);
    EXPECT_EQ(platformtest::countOpenFds(), fdsBefore) << "socket leaked";

    /* The holder still receives on its path. */
    int sender = openClient(8);
    ASSERT_GE(sender, 0);
    ASSERT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 1);
    char c;
    EXPECT_EQ(recv(holder, &c, 1, MSG_DONTWAIT), 1);
}

/* The stand-in clears nothing away (its caller does): whatever is at the
 * name, a stale socket file included, fails the bind and stays. */
TEST_F(ClientSocketTest, AnythingAtThePathFailsTheBindAndIsLeftAlone)
{
    std::string file = base + "11", link = base + "12", subdir = base + "13", stream = base + "14",
                stale = base + "15";
    platformtest::writeFile(file, "keep");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    /* A live socket of another type holds its path too. */
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    fds.push_back(listener);
    struct sockaddr_un saddr = {};
    saddr.sun_family = AF_UNIX;
    strcpy(saddr.sun_path, stream.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&saddr), sizeof(saddr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int gone = openClient(15);
    ASSERT_GE(gone, 0);
    close(gone);
    fds.pop_back();

    for (int id : {11, 12, 13, 14, 15}) {
        int fd = -1;
        struct sockaddr_un addr;
        errno = 0;
        EXPECT_EQ(open_zv_svc(&fd, base.c_str(), &addr, id), -1) << id;
        EXPECT_EQ(errno, EADDRINUSE) << id;
        EXPECT_EQ(fd, -1);
    }
    EXPECT_EQ(platformtest::readFile(file), "keep");
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(lstat(stream.c_str(), &st), 0);
    EXPECT_EQ(lstat(stale.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(ClientSocketTest, BadArgumentsFailCleanly)
{
    int fd = -1;
    struct sockaddr_un addr;
    std::string tooLong = dir.file(std::string(sizeof(addr.sun_path), 'n'));
    errno = 0;
    EXPECT_EQ(open_zv_svc(&fd, tooLong.c_str(), &addr, 1), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(open_zv_svc(nullptr, base.c_str(), &addr, 1), -1);
    EXPECT_EQ(open_zv_svc(&fd, nullptr, &addr, 1), -1);
    EXPECT_EQ(open_zv_svc(&fd, base.c_str(), nullptr, 1), -1);
    EXPECT_EQ(fd, -1);
    errno = 0;
    EXPECT_EQ(open_zv_svc(&fd, dir.file("missing/client").c_str(), &addr, 1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fd, -1);
}

/* The owner of the socket directory swaps a link to an outside file in
 * at the socket's name, over and over, while root opens its client socket
 * there: the outside file must keep its mode and owner. The umask takes
 * bits from the socket's mode, so the step that puts them back runs. */
TEST_F(ClientSocketTest, LinkSwappedInAtTheSocketNameChangesNoOutsideFile)
{
    constexpr uid_t kRacer = 1000;
    constexpr int kRounds = 20000;
    ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
    std::string outside = dir.file("outside");
    platformtest::writeFile(outside, "root only");
    ASSERT_EQ(chmod(outside.c_str(), 0600), 0);
    std::string racedDir = dir.file("raced");
    ASSERT_EQ(mkdir(racedDir.c_str(), 0755), 0);
    ASSERT_EQ(chown(racedDir.c_str(), kRacer, kRacer), 0);
    std::string racedBase = racedDir + "/client";
    std::string socketName = racedBase + "1";

    pid_t racer = fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {
        if (setgid(kRacer) != 0 || setuid(kRacer) != 0)
            _exit(1);
        std::string draft = racedDir + "/draft";
        /* Frees the name for root's bind, then puts the link over
         * whatever bind made there. */
        for (;;) {
            unlink(socketName.c_str());
            unlink(draft.c_str());
            if (symlink(outside.c_str(), draft.c_str()) == 0)
                rename(draft.c_str(), socketName.c_str());
        }
    }
    mode_t oldMask = umask(027);
    for (int round = 0; round < kRounds; ++round) {
        int fd = -1;
        struct sockaddr_un addr;
        if (open_zv_svc(&fd, racedBase.c_str(), &addr, 1) == 0)
            close(fd);
    }
    umask(oldMask);
    kill(racer, SIGKILL);
    EXPECT_EQ(platformtest::waitChild(racer, 10), -1);

    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
}

/* ---- xorMsg ---- */

TEST(XorMsgTest, ScramblesWithTheRepeatedKeyAndReversesItself)
{
    const char key[] = "abcdefghijkl";
    std::string original;
    for (int i = 0; i < 100; ++i)
        original += static_cast<char>(i * 37);
    std::string msg = original;
    EXPECT_EQ(xorMsg(&msg[0], static_cast<int>(msg.size()), key, 12), &msg[0]);
    for (size_t i = 0; i < msg.size(); ++i)
        EXPECT_EQ(msg[i], static_cast<char>(original[i] ^ key[i % 12])) << i;
    xorMsg(&msg[0], static_cast<int>(msg.size()), key, 12);
    EXPECT_EQ(msg, original);
}

TEST(XorMsgTest, DegenerateArgumentsLeaveTheMessageAlone)
{
    char msg[] = "unchanged";
    EXPECT_EQ(xorMsg(msg, 0, "key", 3), msg);
    EXPECT_EQ(xorMsg(msg, -5, "key", 3), msg);
    EXPECT_EQ(xorMsg(msg, 9, nullptr, 3), msg);
    EXPECT_EQ(xorMsg(msg, 9, "key", 0), msg);
    EXPECT_EQ(xorMsg(msg, 9, "key", -1), msg);
    EXPECT_STREQ(msg, "unchanged");
    EXPECT_EQ(xorMsg(nullptr, 9, "key", 3), nullptr);
}

/* ---- grMalloc ---- */

TEST(GrMallocTest, MemoryIsZeroed)
{
    constexpr size_t kSize = 64 * 1024;
    unsigned char *p = static_cast<unsigned char *>(grMalloc(kSize));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < kSize; ++i)
        ASSERT_EQ(p[i], 0) << i;
    free(p);
}

/* ---- hash set ---- */

TEST(HashTableTest, KeepsItsOwnCopyOfEachKey)
{
    zv_hash_table *table = create_hash_table(1);
    ASSERT_NE(table, nullptr);
    char *key = strdup("com.example.app");
    ASSERT_TRUE(add_key(table, key, nullptr, 0));
    memset(key, 'x', strlen(key));
    free(key);
    EXPECT_TRUE(lookup_key(table, "com.example.app"));
    EXPECT_FALSE(lookup_key(table, "xxxxxxxxxxxxxxx"));
    free_hash_table(table);
}

TEST(HashTableTest, GrowsFromZeroAndFindsExactlyWhatWasAdded)
{
    zv_hash_table *table = create_hash_table(0);
    ASSERT_NE(table, nullptr);
    constexpr int kKeys = 5000;
    for (int i = 0; i < kKeys; ++i)
        ASSERT_TRUE(add_key(table, ("pkg." + std::to_string(i)).c_str(), nullptr, 0)) << i;
    EXPECT_TRUE(add_key(table, "", nullptr, 0));
    for (int i = 0; i < kKeys; ++i) {
        EXPECT_TRUE(lookup_key(table, ("pkg." + std::to_string(i)).c_str())) << i;
        EXPECT_FALSE(lookup_key(table, ("pkg." + std::to_string(i) + "x").c_str())) << i;
    }
    EXPECT_TRUE(lookup_key(table, ""));
    EXPECT_FALSE(lookup_key(table, "pkg."));
    free_hash_table(table);
}

TEST(HashTableTest, DuplicateIsAcceptedAndValuesAreRefused)
{
    zv_hash_table *table = create_hash_table(4);
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(add_key(table, "dup", nullptr, 0));
    EXPECT_TRUE(add_key(table, "dup", nullptr, 0));
    EXPECT_TRUE(lookup_key(table, "dup"));

    int value = 1;
    EXPECT_FALSE(add_key(table, "valued", &value, sizeof(value)));
    EXPECT_FALSE(add_key(table, "sized", nullptr, 4));
    EXPECT_FALSE(add_key(table, nullptr, nullptr, 0));
    EXPECT_FALSE(lookup_key(table, "valued"));
    EXPECT_FALSE(lookup_key(table, "sized"));
    EXPECT_FALSE(lookup_key(table, nullptr));
    free_hash_table(table);
}

TEST(HashTableTest, NullTableHoldsNothing)
{
    EXPECT_FALSE(lookup_key(nullptr, "anything"));
    EXPECT_FALSE(add_key(nullptr, "anything", nullptr, 0));
    free_hash_table(nullptr);
}

/* ---- file_exist ---- */

TEST(FileExistTest, FollowsLinksAndADanglingLinkDoesNotExist)
{
    TempDir dir;
    std::string file = dir.file("file"), link = dir.file("link"), dangling = dir.file("dangling");
    platformtest::writeFile(file, "x");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(dir.file("none").c_str(), dangling.c_str()), 0);
    EXPECT_TRUE(file_exist(file.c_str()));
    EXPECT_TRUE(file_exist(dir.path.c_str()));
    EXPECT_TRUE(file_exist(link.c_str()));
    EXPECT_FALSE(file_exist(dangling.c_str()));
    EXPECT_FALSE(file_exist(dir.file("none").c_str()));
    EXPECT_FALSE(file_exist(""));
    EXPECT_FALSE(file_exist(nullptr));
}

} // namespace
