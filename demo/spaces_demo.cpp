/*
 * zv-spaces-demo: process placement into real spaces, in a private sandbox.
 * The stand-in namespace and create services run; users 10 and 11 are
 * space users. For each, one app process is placed (pid namespace, then
 * mount namespace) and forks the app, whose namespaces are then compared,
 * from /proc, with those of the space's init and of the host. zv-spaces
 * shows both spaces while the apps live.
 */
#include "demo_support.h"

#include <zv_service_launcher.h>
#include <zv_space_users.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libnamespaces.h>

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr int kAppId = 10050;
constexpr int kSpaceUsers[] = {10, 11};

unsigned long nsInode(pid_t pid, const char *kind)
{
    std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct App {
    pid_t placer = -1;  /* the placed process */
    pid_t app = -1;     /* its child, forked after the placement */
    int release = -1;   /* closing it ends both */
};

/* The placed process: joins both namespaces, forks the app, reports its
 * host pid and its own pid inside the space, then waits to be released. */
[[noreturn]] void placeAndFork(int userId, int report, int gate)
{
    int uid = userId * 100000 + kAppId;
    bool placed = set_namespace(uid, 0, "default", "com.example.app") &&
                  set_namespace(uid, 1, "default", "com.example.app");
    pid_t pids[2] = {-1, -1};
    int pipeFds[2];
    if (placed && pipe2(pipeFds, O_CLOEXEC) == 0) {
        pid_t app = fork();
        if (app == 0) {
            pid_t inside = getpid();
            ssize_t ignored = write(pipeFds[1], &inside, sizeof(inside));
            char byte;
            ignored = read(gate, &byte, 1);
            (void)ignored;
            _exit(0);
        }
        close(pipeFds[1]);
        pids[0] = app;
        if (read(pipeFds[0], &pids[1], sizeof(pids[1])) != sizeof(pids[1]))
            pids[1] = -1;
        close(pipeFds[0]);
    }
    ssize_t ignored = write(report, pids, sizeof(pids));
    char byte;
    ignored = read(gate, &byte, 1);
    (void)ignored;
    if (pids[0] > 0)
        waitpid(pids[0], nullptr, 0);
    _exit(placed ? 0 : 1);
}

bool startApp(int userId, App *app, pid_t *insidePid)
{
    int report[2];
    int gate[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(gate, O_CLOEXEC) != 0)
        return false;
    fflush(stdout);
    app->placer = fork();
    if (app->placer == 0) {
        close(report[0]);
        close(gate[1]);
        placeAndFork(userId, report[1], gate[0]);
    }
    close(report[1]);
    close(gate[0]);
    app->release = gate[1];
    pid_t pids[2] = {-1, -1};
    bool ok = read(report[0], pids, sizeof(pids)) == sizeof(pids) && pids[0] > 0;
    close(report[0]);
    app->app = pids[0];
    *insidePid = pids[1];
    return ok;
}

void stopApp(App *app)
{
    if (app->release >= 0)
        close(app->release);
    if (app->placer > 0)
        zvdemo::waitChild(app->placer, zvdemo::kChildTimeoutMs);
}

int initPidOf(int user)
{
    NamespaceData *data = getNamespaceData("spaces-demo", __LINE__);
    NamespaceTable *slot = data != nullptr ? getNamespaceTable(data, user) : nullptr;
    return slot != nullptr ? slot->initPid : 0;
}

/* The proof from /proc: the app shares both namespaces with the space's
 * init, and neither with the host. */
bool showProof(int userId, const App &app, pid_t insidePid, pid_t host)
{
    /* Read in a child: the demo's own process keeps no library state. */
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    pid_t reader = fork();
    if (reader == 0) {
        int pid = initPidOf(userId);
        _exit(write(pipeFds[1], &pid, sizeof(pid)) == sizeof(pid) ? 0 : 1);
    }
    close(pipeFds[1]);
    int initPid = 0;
    ssize_t got = read(pipeFds[0], &initPid, sizeof(initPid));
    close(pipeFds[0]);
    zvdemo::waitChild(reader, zvdemo::kChildTimeoutMs);
    if (got != sizeof(initPid) || initPid <= 0)
        return false;
    bool ok = true;
    printf("  app: host pid %d, pid inside the space %d; space init: host pid %d\n",
           static_cast<int>(app.app), static_cast<int>(insidePid), initPid);
    for (const char *kind : {"pid", "mnt"}) {
        unsigned long appNs = nsInode(app.app, kind);
        unsigned long initNs = nsInode(initPid, kind);
        unsigned long hostNs = nsInode(host, kind);
        bool same = appNs != 0 && appNs == initNs && appNs != hostNs;
        printf("  /proc/%d/ns/%s = %lu, init's = %lu, host's = %lu: %s\n",
               static_cast<int>(app.app), kind, appNs, initNs, hostNs,
               same ? "in the space" : "NOT IN THE SPACE");
        ok = ok && same;
    }
    ok = ok && insidePid > 0 && insidePid != app.app;
    return ok;
}

void runSpacesTool()
{
    std::string program = zvdemo::builtProgram("zv-spaces");
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        char *argv[] = {&program[0], nullptr};
        execv(argv[0], argv);
        _exit(127);
    }
    zvdemo::waitChild(pid, zvdemo::kChildTimeoutMs);
}

} // namespace

int main()
{
    std::string workDir = zvdemo::enterAsRoot("zv-spaces-demo", "it builds namespaces",
                                              {"persist.sys.namespaces=true"});
    if (workDir.empty())
        return 1;
    printf("zv-spaces-demo: process placement into real spaces\n");
    zvdemo::Service service;
    if (!zvdemo::startService(workDir, &service))
        return 1;
    pid_t create = zv_launch_service({zvdemo::builtProgram("zv-create-service")},
                                     kStartTimeoutMs);
    if (create < 0) {
        fprintf(stderr, "zv-spaces-demo: the create service did not start\n");
        zvdemo::stopService(&service);
        return 1;
    }
    printf("namespace service pid %d, create service pid %d\n", static_cast<int>(service.pid),
           static_cast<int>(create));

    bool ok = true;
    App apps[2];
    for (size_t i = 0; i < 2; ++i) {
        int userId = kSpaceUsers[i];
        printf("\n[%zu] user %d is a space user; an app of uid %d is placed\n", i + 1, userId,
               userId * 100000 + kAppId);
        pid_t insidePid = -1;
        bool placed = zv_mark_space_user(userId) && startApp(userId, &apps[i], &insidePid);
        ok = placed && showProof(userId, apps[i], insidePid, getpid()) && ok;
        printf("  result: %s\n", placed ? "placed" : "NOT PLACED");
    }
    printf("\n[3] zv-spaces while both apps live\n");
    runSpacesTool();
    /* Newest first: a later app process inherited the release ends of the
     * earlier ones. */
    stopApp(&apps[1]);
    stopApp(&apps[0]);

    kill(create, SIGTERM);
    zvdemo::waitChild(create, zvdemo::kChildTimeoutMs);
    zvdemo::stopService(&service);
    printf("\nzv-spaces-demo: %s\n", ok ? "all steps as expected" : "SOME STEPS WENT WRONG");
    return ok ? 0 : 1;
}
