/*
 * zv-spaces against a sandbox with spaces made by asking the create service
 * directly (no placement code involved), what it says of a slot's init on
 * every kernel, how it writes text, and the create service's own answers.
 */
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <libnamespaces.h>

#include "raw_socket.h"
#include "space_view.h"
#include "spaces_fixture.h"

namespace zvtest {
namespace {

/* One run of zv-spaces: its exit status, standard output and error. */
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string fileText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/* Runs zv-spaces with args as uid/gid (dropping the supplementary groups). */
ToolRun runSpacesTool(const std::vector<std::string> &args, uid_t uid = 0, gid_t gid = 0)
{
    std::string outPath = workDir() + "/zv-spaces.out";
    std::string errPath = workDir() + "/zv-spaces.err";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
            _exit(127);
        if ((uid != 0 || gid != 0) &&
            (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
             setresuid(uid, uid, uid) != 0))
            _exit(126);
        std::string program = builtProgram("zv-spaces");
        std::vector<char *> argv = {&program[0]};
        std::vector<std::string> copy = args;
        for (std::string &arg : copy)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ToolRun run;
    run.status = waitChild(pid);
    run.out = fileText(outPath);
    run.err = fileText(errPath);
    return run;
}

std::string jsonSpace(int user, int initPid, const std::string &state, const std::string &pidNs,
                      const std::string &mntNs, const std::string &pidProcs,
                      const std::string &mntProcs, const std::string &address)
{
    return "{\"user\":" + std::to_string(user) + ",\"initPid\":" + std::to_string(initPid) +
           ",\"state\":\"" + state + "\",\"pidNamespace\":" + pidNs +
           ",\"mountNamespace\":" + mntNs + ",\"pidNamespaceProcesses\":" + pidProcs +
           ",\"mountNamespaceProcesses\":" + mntProcs +
           ",\"flags\":0,\"initServiceAddress\":" + address + "}";
}

std::string liveJsonSpace(int user, int initPid, unsigned pidProcs, unsigned mntProcs)
{
    return jsonSpace(user, initPid, "live", std::to_string(nsInode(initPid, "pid")),
                     std::to_string(nsInode(initPid, "mnt")), std::to_string(pidProcs),
                     std::to_string(mntProcs),
                     "\"/dev/socket/zv/initSvc" + std::to_string(user) + "\"");
}

/* Changes the space's slot in the shared table from a child (so that this
 * process keeps no library state); true when it was found and changed. */
bool editSlotFromChild(int space, const std::function<void(NamespaceTable *)> &edit)
{
    return runChild([&] {
        NamespaceData *data = getNamespaceData("editSlotFromChild", __LINE__);
        NamespaceTable *slot = data != nullptr ? getNamespaceTable(data, space) : nullptr;
        if (slot == nullptr)
            return 1;
        edit(slot);
        return 0;
    }) == 0;
}

/* A process that sits in the mount namespace of pid until its pipe closes. */
pid_t visitMountNamespace(pid_t pid, int *release)
{
    int gate[2];
    int ready[2];
    if (pipe2(gate, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(gate[1]);
        close(ready[0]);
        std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char byte = fd >= 0 && setns(fd, CLONE_NEWNS) == 0 ? 'R' : 'F';
        ssize_t ignored = write(ready[1], &byte, 1);
        ignored = read(gate[0], &byte, 1);
        (void)ignored;
        _exit(0);
    }
    close(gate[0]);
    close(ready[1]);
    char byte = 0;
    bool joined = read(ready[0], &byte, 1) == 1 && byte == 'R';
    close(ready[0]);
    *release = gate[1];
    return joined ? child : -1;
}

TEST_F(SpacesTest, SpacesToolListsBothSpacesWithTheirNamespacesAndProcesses)
{
    ASSERT_EQ(createServiceRequest(ZV_REQ_CREATE_NAMESPACE, 10), 0);
    ASSERT_EQ(createServiceRequest(ZV_REQ_CREATE_NAMESPACE, 11), 0);
    std::vector<int> found = slotInitPidsFromChild({10, 11});
    ASSERT_GT(found[0], 0);
    ASSERT_GT(found[1], 0);

    int release = -1;
    pid_t visitor = visitMountNamespace(found[0], &release);
    ASSERT_GT(visitor, 0);
    ToolRun json = runSpacesTool({"--json"});
    ToolRun table = runSpacesTool({});
    close(release);
    waitChild(visitor);

    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(table.status, 0);
    std::string expected = "{\"spaces\":[" + liveJsonSpace(10, found[0], 1, 2) + "," +
                           liveJsonSpace(11, found[1], 1, 1) + "]}\n";
    EXPECT_EQ(json.out, expected);

    std::istringstream lines(table.out);
    std::string header, first, second, extra;
    std::getline(lines, header);
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_FALSE(std::getline(lines, extra));
    EXPECT_EQ(header.compare(0, 4, "USER"), 0);
    std::istringstream row(first);
    std::string user, initPid, state, pidNs, mntNs, pidProcs, mntProcs, flags, address;
    row >> user >> initPid >> state >> pidNs >> mntNs >> pidProcs >> mntProcs >> flags >> address;
    EXPECT_EQ(user, "10");
    EXPECT_EQ(initPid, std::to_string(found[0]));
    EXPECT_EQ(state, "live");
    EXPECT_EQ(pidNs, std::to_string(nsInode(found[0], "pid")));
    EXPECT_EQ(mntProcs, "2");
    EXPECT_EQ(flags, "0x00000000");
    EXPECT_EQ(address, "/dev/socket/zv/initSvc10");

    EXPECT_EQ(createServiceRequest(ZV_REQ_FREE_NAMESPACE, 10), 0);
    EXPECT_EQ(createServiceRequest(ZV_REQ_FREE_NAMESPACE, 11), 0);
}

/* The table is not believed: a slot whose init died, and one whose initPid
 * names another process, are shown as such, with null for the namespaces
 * that are not the space's, and the exit status says so. The address's
 * valid UTF-8 passes unchanged; its one stray byte is escaped. */
TEST_F(SpacesTest, SpacesToolShowsDeadAndWrongInitsAsSuch)
{
    ASSERT_EQ(createServiceRequest(ZV_REQ_CREATE_NAMESPACE, 10), 0);
    ASSERT_EQ(createServiceRequest(ZV_REQ_CREATE_NAMESPACE, 11), 0);
    ASSERT_EQ(createServiceRequest(ZV_REQ_CREATE_NAMESPACE, 12), 0);
    std::vector<int> found = slotInitPidsFromChild({10, 11, 12});
    ASSERT_TRUE(found[0] > 0 && found[1] > 0 && found[2] > 0);
    /* 10: its init killed (the create service reaps it). */
    ASSERT_EQ(kill(found[0], SIGKILL), 0);
    for (int waited = 0; kill(found[0], 0) == 0 && waited < 5000; ++waited)
        usleep(1000);
    ASSERT_NE(kill(found[0], 0), 0);
    /* 11: a live process of the host that is no space's init. */
    const pid_t stranger = getpid();
    ASSERT_TRUE(editSlotFromChild(11, [&](NamespaceTable *slot) {
        slot->initPid = stranger;
        snprintf(slot->initSvcAddr.sun_path, sizeof(slot->initSvcAddr.sun_path), "%s",
                 "/dev/socket/zv/\xc3\xbcn\xe2\x82\xac\xff");
    }));

    ToolRun json = runSpacesTool({"--json"});
    EXPECT_EQ(json.status, 1);
    std::string expected =
        "{\"spaces\":[" +
        jsonSpace(10, found[0], "dead", "null", "null", "null", "null",
                  "\"/dev/socket/zv/initSvc10\"") +
        "," +
        jsonSpace(11, stranger, "not-init", "null", "null", "null", "null",
                  "\"/dev/socket/zv/\xc3\xbcn\xe2\x82\xac\\udcff\"") +
        "," + liveJsonSpace(12, found[2], 1, 1) + "]}\n";
    EXPECT_EQ(json.out, expected);

    ToolRun table = runSpacesTool({});
    EXPECT_EQ(table.status, 1);
    std::istringstream lines(table.out);
    std::string header, row;
    std::getline(lines, header);
    EXPECT_NE(header.find(" STATE "), std::string::npos) << header;
    std::vector<std::vector<std::string>> rows;
    while (std::getline(lines, row)) {
        std::istringstream words(row);
        std::vector<std::string> fields;
        std::string word;
        while (words >> word)
            fields.push_back(word);
        rows.push_back(fields);
    }
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], std::vector<std::string>({"10", std::to_string(found[0]), "dead", "-",
                                                 "-", "-", "-", "0x00000000",
                                                 "/dev/socket/zv/initSvc10"}));
    EXPECT_EQ(rows[1][2], "not-init");
    EXPECT_EQ(rows[1][8], "/dev/socket/zv/\xc3\xbcn\xe2\x82\xac\\xff");
    EXPECT_EQ(rows[2][2], "live");

    /* Only the tool's own answer changed: the slots are as they were. */
    EXPECT_EQ(slotInitPidsFromChild({11})[0], stranger);
}

/* The system user may read the table but not examine root's processes'
 * namespaces: the init is still known for live, its namespaces are null. */
TEST_F(SpacesTest, SpacesToolAsTheSystemUserShowsWhatItCanRead)
{
    ASSERT_EQ(createServiceRequest(ZV_REQ_CREATE_NAMESPACE, 10), 0);
    int init = slotInitPidsFromChild({10})[0];
    ASSERT_GT(init, 0);
    ToolRun json = runSpacesTool({"--json"}, 1000, 1000);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "{\"spaces\":[" +
                            jsonSpace(10, init, "live", "null", "null", "null", "null",
                                      "\"/dev/socket/zv/initSvc10\"") +
                            "]}\n");
}

TEST_F(SpacesTest, SpacesToolHelpUsageAndMissingServiceHaveTheirOwnStatus)
{
    ToolRun help = runSpacesTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: zv-spaces", 0), 0u) << help.out;
    EXPECT_TRUE(help.err.empty());

    ToolRun bad = runSpacesTool({"--frobnicate"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(bad.out.empty());
    EXPECT_NE(bad.err.find("usage: zv-spaces"), std::string::npos);

    ToolRun stranger = runSpacesTool({}, 1000, 1234);
    EXPECT_EQ(stranger.status, 4);
    EXPECT_NE(stranger.err.find("not permitted"), std::string::npos) << stranger.err;

    stopSpaceServices(services_);
    ToolRun missing = runSpacesTool({});
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("no namespace service"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.err.find("not permitted"), std::string::npos) << missing.err;
}

/* A service that takes the request and never answers: the tool gives up. */
TEST_F(SpacesTest, SpacesToolGivesUpOnASilentService)
{
    restart({"--reply", "-2=silent"}, {});
    ToolRun silent = runSpacesTool({});
    EXPECT_EQ(silent.status, 3);
    EXPECT_NE(silent.err.find("no answer"), std::string::npos) << silent.err;
}

/* A released space, and every space when the service stops, leaves no
 * init process behind. */
TEST_F(SpacesTest, ReleasedAndRemainingSpacesLeaveNoInitBehind)
{
    ASSERT_EQ(createServiceRequest(ZV_REQ_CREATE_NAMESPACE, 10), 0);
    ASSERT_EQ(createServiceRequest(ZV_REQ_CREATE_NAMESPACE, 11), 0);
    std::vector<int> found = slotInitPidsFromChild({10, 11});
    ASSERT_TRUE(isSpaceInit(found[0]) && isSpaceInit(found[1]));

    EXPECT_EQ(createServiceRequest(ZV_REQ_FREE_NAMESPACE, 10), 0);
    EXPECT_FALSE(isSpaceInit(found[0]));
    EXPECT_TRUE(isSpaceInit(found[1]));
    stopSpaceServices(services_);
    EXPECT_FALSE(isSpaceInit(found[1]));
}

/* The create service checks every datagram's credentials itself: the
 * system user with a stranger's group may write to its socket but is not
 * served, and no space is made. */
TEST_F(SpacesTest, CreateServiceRefusesASenderOutsideRootAndSystem)
{
    constexpr gid_t kStrangerGroup = 1234;
    EXPECT_EQ(runAs(1000, kStrangerGroup,
                    [](void *) { return createServiceSend(ZV_REQ_CREATE_NAMESPACE, 10) ? 0 : 1; },
                    nullptr),
              0);
    std::vector<std::string> lines = waitForRecord(services_.namespaceService, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("refused ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("uid=1000 gid=1234"), std::string::npos) << lines[0];
    /* A served request after it shows that nothing else came of the first. */
    EXPECT_EQ(createServiceRequest(ZV_REQ_FREE_NAMESPACE, 10), -1);
    EXPECT_EQ(recordedCodes(services_), std::vector<int>({ZV_REQ_FREE_NAMESPACE}));
}

/* A silent create service takes the request and does nothing for it: no
 * space, no slot, no answer (the first answer on the socket is that of the
 * request after it). */
TEST_F(SpacesTest, SilentCreateServiceRecordsTheRequestAndNeitherCreatesNorAnswers)
{
    restart({}, {"--reply", "-18=silent"});
    int fd = rawClient();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(createServiceSendFrom(fd, ZV_REQ_CREATE_NAMESPACE, 10));
    ASSERT_TRUE(createServiceSendFrom(fd, ZV_REQ_FREE_NAMESPACE, 10));
    RawReply reply = rawReceive(fd, 5000);
    EXPECT_EQ(reply.length, 4);
    EXPECT_EQ(reply.value, -1) << "the free request finds no space";
    EXPECT_EQ(rawReceive(fd, 0).length, -1);
    close(fd);
    EXPECT_EQ(recordedCodes(services_),
              std::vector<int>({ZV_REQ_CREATE_NAMESPACE, ZV_REQ_FREE_NAMESPACE}));
    EXPECT_EQ(slotInitPidsFromChild({10})[0], 0);
}

/* What the tool says of an init from what /proc tells, kernels without
 * NSpid (before 4.1) included. */
TEST(SpaceViewTest, InitStateFollowsTheProcessNotTheTable)
{
    using zvspaces::InitFacts;
    using zvspaces::InitState;
    InitFacts live;
    live.exists = live.readable = live.nameMatches = live.hasNsPid = true;
    live.innermostPid = 1;
    live.pidNamespaceKnown = live.otherPidNamespace = true;
    struct Case {
        const char *what;
        InitFacts facts;
        InitState state;
    };
    std::vector<Case> cases = {{"a space's init", live, InitState::Live}};
    auto with = [&](const char *what, const std::function<void(InitFacts &)> &change,
                    InitState state) {
        InitFacts facts = live;
        change(facts);
        cases.push_back({what, facts, state});
    };
    with("no such process", [](InitFacts &f) { f.exists = false; }, InitState::Dead);
    with("a zombie", [](InitFacts &f) { f.zombie = true; }, InitState::Dead);
    with("hidden or refused", [](InitFacts &f) { f.readable = false; }, InitState::Unknown);
    with("another program", [](InitFacts &f) { f.nameMatches = false; }, InitState::NotInit);
    with("the name, but not pid 1 of its namespace", [](InitFacts &f) { f.innermostPid = 7; },
         InitState::NotInit);
    with("the name and pid 1, its namespace not examinable",
         [](InitFacts &f) { f.pidNamespaceKnown = f.otherPidNamespace = false; }, InitState::Live);
    with("no NSpid, another pid namespace", [](InitFacts &f) { f.hasNsPid = false; },
         InitState::Live);
    with("no NSpid, the tool's pid namespace",
         [](InitFacts &f) {
             f.hasNsPid = false;
             f.otherPidNamespace = false;
         },
         InitState::NotInit);
    with("no NSpid, its namespace not examinable",
         [](InitFacts &f) {
             f.hasNsPid = false;
             f.pidNamespaceKnown = f.otherPidNamespace = false;
         },
         InitState::Unknown);
    for (const Case &c : cases)
        EXPECT_EQ(zvspaces::stateName(c.state), zvspaces::stateName(zvspaces::classifyInit(c.facts)))
            << c.what;
}

/* The facts of real processes: this test (no init), a gone pid, a zombie. */
TEST(SpaceViewTest, FactsOfRealProcesses)
{
    int procFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(procFd, 0);
    unsigned long own = nsInode(0, "pid");
    zvspaces::InitFacts self = zvspaces::readInitFacts(procFd, getpid(), own);
    EXPECT_TRUE(self.exists && self.readable && self.hasNsPid && self.pidNamespaceKnown);
    EXPECT_FALSE(self.nameMatches || self.zombie || self.otherPidNamespace);
    EXPECT_EQ(self.innermostPid, getpid());

    pid_t zombie = fork();
    if (zombie == 0)
        _exit(0);
    ASSERT_GT(zombie, 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);
    zvspaces::InitFacts dying = zvspaces::readInitFacts(procFd, zombie, own);
    EXPECT_TRUE(dying.exists && dying.zombie);
    EXPECT_EQ("dead", std::string(zvspaces::stateName(zvspaces::classifyInit(dying))));
    ASSERT_EQ(waitpid(zombie, nullptr, 0), zombie);
    EXPECT_FALSE(zvspaces::readInitFacts(procFd, zombie, own).exists);
    close(procFd);
}

TEST(SpaceViewTest, TextPassesValidUtf8AndEscapesOnlyWhatItMust)
{
    struct Case {
        std::string text;
        std::string json;
        std::string table;
    };
    const Case cases[] = {
        {"", "\"\"", "-"},
        {"/dev/socket/zv/initSvc10", "\"/dev/socket/zv/initSvc10\"", "/dev/socket/zv/initSvc10"},
        {"a b\"c\\d", "\"a b\\\"c\\\\d\"", "a\\x20b\"c\\x5cd"},
        {"tab\tnl\n\x7f", "\"tab\\u0009nl\\u000a\\u007f\"", "tab\\x09nl\\x0a\\x7f"},
        /* two, three and four bytes: unchanged */
        {"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80\"",
         "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"},
        /* Latin-1 bytes are no UTF-8: each escaped alone */
        {"\xfc\xff", "\"\\udcfc\\udcff\"", "\\xfc\\xff"},
        /* overlong, a surrogate, beyond U+10FFFF, cut short */
        {"\xc0\xaf", "\"\\udcc0\\udcaf\"", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\"", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\"", "\\xf4\\x90\\x80\\x80"},
        {"x\xe2\x82", "\"x\\udce2\\udc82\"", "x\\xe2\\x82"},
        /* a C1 control is valid UTF-8 (JSON keeps it) but escaped in the table */
        {"\xc2\x85", "\"\xc2\x85\"", "\\xc2\\x85"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.json, zvspaces::jsonString(c.text)) << c.text;
        EXPECT_EQ(c.table, zvspaces::tableWord(c.text)) << c.text;
    }
}

} // namespace
} // namespace zvtest
