/*
 * Apps started through the app-start stand-in (zv-app-start) against the real
 * namespace, create and init services: where each app lands, what it sees
 * of its space (its own /proc, the user's storage mounted later in the root
 * namespace), and what the server reports.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <libnamespaces.h>

#include "init_service_support.h"
#include "spaces_fixture.h"

namespace zvtest {
namespace {

constexpr const char kDialer[] = "com.android.dialer";

class AppStartTest : public SpacesTest {
protected:
    void SetUp() override
    {
        SpacesTest::SetUp();
        restartWith(SpaceProc::Own);
        markSpaceUser(10);
        markSpaceUser(11);
    }
    void TearDown() override
    {
        if (server_.pid > 0)
            stopAppStart(server_);
        SpacesTest::TearDown();
    }
    void restartWith(SpaceProc proc)
    {
        stopSpaceServices(services_);
        services_ = startSpaceServices({}, {}, proc);
        ASSERT_GT(services_.createService, 0);
    }
    void startServer(const std::vector<std::string> &args = {})
    {
        server_ = startAppStart(args);
        ASSERT_GT(server_.pid, 0);
        ASSERT_FALSE(server_.readyLine.empty());
    }

    /* Starts one app (request "start" or "bare") running zv-app-check with
     * args and returns its "started" line's and its own line's words. */
    struct App {
        std::map<std::string, std::string> started;
        std::map<std::string, std::string> line;
    };
    App startApp(const std::string &request, int uid, const std::string &seinfo,
                 const std::string &package, const std::string &args = "")
    {
        App app;
        std::string text = request + " " + std::to_string(uid) + " " + seinfo + " " + package +
                           " " + builtProgram("zv-app-check") + (args.empty() ? "" : " " + args);
        EXPECT_TRUE(appStartRequest(server_, text));
        bool haveStarted = false;
        bool haveLine = false;
        for (const std::string &line : appStartLines(server_, [&](const std::string &line) {
                 haveStarted = haveStarted || line.rfind("started ", 0) == 0 ||
                               line.rfind("failed ", 0) == 0;
                 haveLine = haveLine || line.rfind("app ", 0) == 0;
                 return haveStarted && haveLine;
             })) {
            if (line.rfind("started ", 0) == 0 || line.rfind("failed ", 0) == 0)
                app.started = recordFields(line);
            else if (line.rfind("app ", 0) == 0)
                app.line = recordFields(line);
        }
        EXPECT_EQ("started", app.started["event"]) << text;
        EXPECT_EQ("app", app.line["event"]) << text;
        return app;
    }
    /* Reads up to this app's "ended" line; its words. */
    std::map<std::string, std::string> ended(const App &app)
    {
        std::string prefix = "ended pid=" + app.started.at("pid") + " ";
        auto lines = appStartLines(
            server_, [&](const std::string &line) { return line.rfind(prefix, 0) == 0; });
        return lines.empty() ? std::map<std::string, std::string>() : recordFields(lines.back());
    }

    AppStartServer server_;
};

std::string inode(pid_t pid, const char *kind)
{
    return std::to_string(nsInode(pid, kind));
}

/* The names of /proc as a process in pid's mount namespace sees them
 * (numeric entries only). */
std::set<std::string> procAsSeenIn(pid_t pid)
{
    int pipeFds[2];
    std::set<std::string> names;
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return names;
    int status = runChild([&] {
        std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNS) != 0)
            return 1;
        DIR *proc = opendir("/proc");
        if (proc == nullptr)
            return 2;
        std::string list;
        while (dirent *entry = readdir(proc)) {
            if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
                list += std::string(entry->d_name) + "\n";
        }
        closedir(proc);
        return write(pipeFds[1], list.data(), list.size()) == static_cast<ssize_t>(list.size())
                   ? 0
                   : 3;
    });
    close(pipeFds[1]);
    char chunk[4096];
    std::string text;
    ssize_t got;
    while (status == 0 && (got = read(pipeFds[0], chunk, sizeof(chunk))) > 0)
        text.append(chunk, static_cast<size_t>(got));
    close(pipeFds[0]);
    std::istringstream lines(text);
    std::string name;
    while (std::getline(lines, name))
        names.insert(name);
    return names;
}

bool mountedAt(pid_t pid, const std::string &mountPoint)
{
    std::ifstream mountinfo("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) +
                            "/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream words(line);
        std::string id, parent, device, root, point;
        words >> id >> parent >> device >> root >> point;
        if (point == mountPoint)
            return true;
    }
    return false;
}

TEST_F(AppStartTest, AppsLandInTheirSpacesAndSeeOnlyTheirSpacesProcesses)
{
    startServer();
    App first = startApp("start", appUid(10), kSeinfo, kAppName, "--stay");
    App second = startApp("start", appUid(11), kSeinfo, kAppName, "--stay");
    std::vector<int> inits = slotInitPidsFromChild({10, 11});
    ASSERT_GT(inits[0], 0);
    ASSERT_GT(inits[1], 0);
    const App *apps[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("user " + std::to_string(10 + i));
        const App &app = *apps[i];
        pid_t hostPid = atoi(app.started.at("pid").c_str());
        EXPECT_EQ("space", app.started.at("pid-ns"));
        EXPECT_EQ("space", app.started.at("mnt-ns"));
        EXPECT_GT(atoll(app.started.at("us").c_str()), 0);
        /* From the kernel's view outside, and from the app's own. */
        EXPECT_EQ(nsInode(hostPid, "pid"), nsInode(inits[i], "pid"));
        EXPECT_EQ(nsInode(hostPid, "mnt"), nsInode(inits[i], "mnt"));
        EXPECT_EQ(inode(inits[i], "pid"), app.line.at("pid-ns"));
        EXPECT_EQ(inode(inits[i], "mnt"), app.line.at("mnt-ns"));
        EXPECT_EQ("ok", app.line.at("self"));
        EXPECT_GT(atoi(app.line.at("pid").c_str()), 1);
        EXPECT_EQ("1", app.line.at("in-namespace"));
        EXPECT_EQ(std::to_string(appUid(10 + i)), app.line.at("uid"));
        EXPECT_EQ("-", app.line.at("fds")) << "a descriptor survived the app's exec";
        /* The space's /proc lists its init and its app, nothing of the host. */
        EXPECT_EQ(std::set<std::string>({"1", app.line.at("pid")}), procAsSeenIn(inits[i]));
    }
    for (const App *app : apps) {
        ASSERT_TRUE(appStartRequest(server_, "stop " + app->started.at("pid")));
        EXPECT_EQ("15", ended(*app)["signal"]);
    }
    EXPECT_EQ(0, stopAppStart(server_));
}

/* After an app of a space the server is back in its own pid namespace: a
 * forced-root package, a label that is not eligible and a start without the
 * library all land in the root namespaces, and still start. */
TEST_F(AppStartTest, RootAppsAfterASpaceAppStayInTheRootNamespaces)
{
    startServer();
    App placed = startApp("start", appUid(10), kSeinfo, kAppName);
    EXPECT_EQ("space", placed.started["pid-ns"]);
    const struct {
        const char *request;
        const char *seinfo;
        const char *package;
    } cases[] = {
        {"start", kSeinfo, kDialer},
        {"start", "platform", kAppName},
        {"start", "-", kAppName},
        {"bare", kSeinfo, kAppName},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + c.seinfo + " " + c.package);
        App app = startApp(c.request, appUid(10), c.seinfo, c.package);
        EXPECT_EQ("root", app.started["pid-ns"]);
        EXPECT_EQ("root", app.started["mnt-ns"]);
        EXPECT_EQ(inode(0, "pid"), app.line["pid-ns"]);
        EXPECT_EQ(inode(0, "mnt"), app.line["mnt-ns"]);
        EXPECT_EQ(app.started["pid"], app.line["pid"]);
        EXPECT_EQ("0", app.line["in-namespace"]);
        EXPECT_EQ("0", ended(app)["exit"]);
    }
    /* End of input: every app reaped, then "idle", and the server ends. */
    EXPECT_EQ(0, stopAppStart(server_));
}

/* The check catches a space without a /proc of its own: its app's
 * /proc/self names a pid of the root namespace, and pid 1 is not the
 * space's init. */
TEST_F(AppStartTest, AppInASpaceWithoutItsOwnProcFailsItsCheck)
{
    restartWith(SpaceProc::Host);
    startServer();
    App app = startApp("start", appUid(10), kSeinfo, kAppName);
    EXPECT_EQ("space", app.started["pid-ns"]);
    EXPECT_EQ("bad", app.line["self"]);
    EXPECT_EQ("0", app.line["in-namespace"]);
    EXPECT_EQ("1", ended(app)["exit"]);
}

/* The root namespace's /data is shared and each space's copy a slave of
 * it: a user's storage mounted after the space exists reaches the space's
 * apps, its unmount leaves the space, and nothing mounted inside a space
 * reaches the root namespace. */
TEST_F(AppStartTest, StorageMountedLaterReachesTheSpaceAndItsUnmountLeavesIt)
{
    startServer();
    App first = startApp("start", appUid(10), kSeinfo, kAppName);
    pid_t init = slotInitPidsFromChild({10})[0];
    ASSERT_GT(init, 0);
    const std::string storage = "/data/user/10";
    ASSERT_EQ(0, system(("mkdir -p " + storage).c_str()));
    ASSERT_EQ(0, mount("tmpfs", storage.c_str(), "tmpfs", 0, "mode=0777"));
    EXPECT_TRUE(mountedAt(init, storage));

    App writer = startApp("start", appUid(10), kSeinfo, kAppName,
                          "--write " + storage + "/note written-in-space");
    EXPECT_EQ("ok", writer.line["wrote"]);
    std::ifstream note(storage + "/note");
    std::string text;
    std::getline(note, text);
    EXPECT_EQ("written-in-space", text) << "the space wrote into another copy";
    App reader = startApp("start", appUid(10), kSeinfo, kAppName, "--read " + storage + "/note");
    EXPECT_EQ("written-in-space", reader.line["read"]);

    ASSERT_EQ(0, umount2(storage.c_str(), MNT_DETACH));
    EXPECT_FALSE(mountedAt(init, storage)) << "the unmount did not reach the space";
    App after = startApp("start", appUid(10), kSeinfo, kAppName, "--read " + storage + "/note");
    EXPECT_EQ("-", after.line["read"]);

    /* A mount inside the space stays there. */
    EXPECT_EQ(0, runChild([&] {
        std::string path = "/proc/" + std::to_string(init) + "/ns/mnt";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNS) != 0)
            return 1;
        return mount("tmpfs", "/data/user/10", "tmpfs", 0, nullptr) == 0 ? 0 : 2;
    }));
    EXPECT_TRUE(mountedAt(init, storage));
    EXPECT_FALSE(mountedAt(0, storage)) << "a space's mount reached the root namespace";
    EXPECT_EQ(0, stopAppStart(server_));
}

/* Bad requests are reported and change nothing; stop signals only the
 * server's own apps. */
TEST_F(AppStartTest, BadRequestsAreReportedAndStopSignalsOnlyItsOwnApps)
{
    startServer();
    for (const char *request : {"launch 1 a b c", "start x default pkg /bin/true", "start 1 a b",
                                "stop 1", "stop " /* no pid */, "wait now"}) {
        ASSERT_TRUE(appStartRequest(server_, request));
        auto lines = appStartLines(
            server_, [](const std::string &line) { return line.rfind("failed ", 0) == 0; });
        ASSERT_FALSE(lines.empty()) << request;
        EXPECT_EQ(0u, lines.back().rfind("failed ", 0)) << request;
    }
    ASSERT_TRUE(appStartRequest(server_, "stop " + std::to_string(getpid())));
    auto lines = appStartLines(
        server_, [](const std::string &line) { return line.rfind("failed ", 0) == 0; });
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos, lines.back().find("reason=not-an-app"));
    /* A program that cannot be run: reported, and its child reaped. */
    ASSERT_TRUE(appStartRequest(server_, "start " + std::to_string(appUid(10)) +
                                             " default com.example.app /nonexistent/app"));
    lines = appStartLines(server_,
                          [](const std::string &line) { return line.rfind("ended ", 0) == 0; });
    ASSERT_GE(lines.size(), 2u);
    auto failed = recordFields(lines[lines.size() - 2]);
    EXPECT_EQ("failed", failed["event"]);
    EXPECT_EQ("exec", failed["reason"]);
    EXPECT_EQ(std::to_string(ENOENT), failed["errno"]);
    auto ended = recordFields(lines.back());
    EXPECT_EQ(failed["pid"], ended["pid"]);
    EXPECT_EQ("127", ended["exit"]);
    EXPECT_EQ(0, stopAppStart(server_));
}

} // namespace
} // namespace zvtest
