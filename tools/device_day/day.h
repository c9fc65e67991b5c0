/*
 * zv-device-day: a device's day, run by one program on the real kernel of a
 * virtual machine. Internal interfaces between its files.
 *
 * The program plays the device's own processes: its boot (the /data disk,
 * the card, the properties, the stand-in daemons), the user manager and the
 * storage daemon (unlock, password change, stop, removal), the network
 * daemon, and, through the stand-in zv-app-start, the process that starts
 * every app. Every step is checked from the kernel's own view: /proc/<pid>/ns,
 * the mountinfo of the root namespace and of every space, /proc/keys and
 * /proc/key-users, and the bytes below the eCryptfs mounts.
 */
#pragma once

#include <sys/types.h>

#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <zv_app_start_client.h>

namespace zvday {

/* ---- the users of the day ---- */
struct User {
    int id;
    std::string text;        /* the id as decimal text */
    std::string password;    /* its authentication data now */
    std::string oldPassword; /* before a change, else empty */
    std::string sigs[4];     /* the signatures of key slots 1 to 4 */
};

/* An app's words ("key=value" of its lines). */
using Words = std::map<std::string, std::string>;
/* The word's value, "?" when the line has none. */
std::string wordOf(const Words &words, const std::string &key);

/* One app that zv-app-start started: its "started" line and its own line. */
struct App {
    std::string label; /* what the day calls it */
    int uid = 0;
    pid_t pid = -1; /* in the root namespace */
    Words started;
    Words line;
    bool running = false; /* started with --stay and not yet ended */
};

/* The zv-app-start server and what it reported that was not asked for
 * (the "ended" lines of apps). */
struct AppServer {
    zv_app_start_server process;
    std::vector<std::string> unclaimed;
};

struct Day {
    std::string binDir;     /* where the stand-ins are: beside this program */
    std::string workDir;    /* records, properties */
    std::string recordPath; /* the services' shared record */
    std::string logPath;    /* the platform log (ZV_LOG_FILE) */
    pid_t namespaceService = -1;
    pid_t createService = -1;
    AppServer server;
    User users[2];                   /* 10 and 11 */
    std::deque<App> apps;            /* every app of the day, in start order (kept in place) */
    std::vector<std::string> output; /* every line the day printed */
    /* What later steps compare with. */
    long keysAfterUnlock = -1; /* keys of root after both unlocks */
    pid_t firstInit10 = 0;     /* space 10's init before user 10 stopped */
    std::string payload10;     /* user 10's payload file before the change */
};

/* ---- steps (report.cpp) ---- */
struct Step {
    std::string name;
    int checks = 0;
    std::vector<std::string> failures;
    std::vector<std::string> notes; /* shown under the step line */
};
/* Counts one check; a failed one is kept with its description. */
bool check(Step &step, bool ok, const std::string &what);
/* A line shown under the step (values, listings). */
void note(Step &step, const std::string &line);
/* Prints (and keeps, for the scan for secrets) one output line. */
void say(Day &day, const std::string &line);
/* The step's line, its notes and failures. */
void reportStep(Day &day, int number, const Step &step);

/* ---- the kernel's view (kernel_view.cpp) ---- */
struct Mount {
    std::string device; /* major:minor of the file system: one per eCryptfs mount */
    std::string root;   /* the mounted directory within its file system */
    std::string point;  /* where, as the process sees it */
    std::string type;
    std::string source;
    std::string options; /* the super block's options */
};
/* /proc/<pid>/mountinfo ("self" for 0); empty when unreadable. */
std::vector<Mount> mountsOf(pid_t pid);
/* The topmost mount at point in the table, of that type ("" for any). */
std::optional<Mount> mountAt(const std::vector<Mount> &mounts, const std::string &point,
                             const std::string &type = "");
/* Inode of /proc/<pid>/ns/<kind> ("self" for 0); 0 when unreadable. */
unsigned long nsInode(pid_t pid, const char *kind);
/* Alive and not a zombie. */
bool alive(pid_t pid);
/* Waits up to timeoutMs for the pid to be gone (no process, or a zombie
 * of someone else's); true when it is. */
bool goneWithin(pid_t pid, int timeoutMs);
/* The pids in the /proc that the process sees (through its root). */
std::set<int> pidsSeenBy(pid_t pid);
/* How many processes of the root namespace live in that pid namespace. */
int processesInPidNamespace(unsigned long inode);
/* /proc/keys: the descriptions of the keys of that type ("" for any) that
 * root may view. */
std::vector<std::string> keyDescriptions(const std::string &type = "");
/* /proc/key-users: the number of keys the user owns (all of them, also
 * those nobody may view); -1 when unreadable. */
long keysOwnedBy(uid_t uid);
/* Whole file; false when unreadable. */
bool readFile(const std::string &path, std::string *bytes);
/* Creates or replaces the file with text; false on failure. */
bool writeFile(const std::string &path, const std::string &text);
/* The first bytes as a hex dump, 16 a line. */
std::vector<std::string> hexLines(const std::string &bytes, size_t count);
/* Milliseconds on the monotonic clock (zv_monotonic_ms): the clock of the
 * app server's deadlines too. */
long long nowMs();

/* ---- programs (programs.cpp) ---- */
struct Ran {
    int status = -1; /* exit status, -1 when it did not end normally */
    std::string out;
};
/* Runs the program (bounded), its standard output captured. */
Ran runProgram(const std::vector<std::string> &argv, int timeoutMs = 10000);
/* The path of a stand-in program beside this one. */
std::string program(const Day &day, const char *name);
/* zv-spaces' table, as notes, and its JSON. */
Ran showSpaces(Day &day, Step &step);
/* The users listed in zv-spaces --json, with their "state". */
std::map<int, std::string> spacesListed(Day &day);
/* The space's init pid from the shared region, 0 without a slot. */
pid_t spaceInit(int space);
/* The space's table flags, 0 without a slot. */
unsigned spaceFlags(int space);

/* ---- the services' record (record.cpp) ---- */
/* Its lines that begin with prefix, in order. */
std::vector<std::string> recordLines(const Day &day, const std::string &prefix = "");
/* True when one line holds every one of the parts. */
bool recordHas(const Day &day, std::initializer_list<std::string> parts);

/* ---- the app server (app_server.cpp) ---- */
bool startAppServer(Day &day);
/* Starts one app ("start" or "bare") running zv-app-check with args and
 * waits for its two lines; the app is kept in day.apps. */
App &startApp(Day &day, const std::string &label, int uid, const std::string &seinfo,
              const std::string &package, const std::string &args);
/* SIGTERM through the server and the wait for its "ended" line. */
bool stopApp(Day &day, App &app, std::string *ended);
void stopAppServer(Day &day);
/* The uid of an app of the user (app id 10050 + offset). */
int appUid(int userId, int offset = 0);

/* ---- app checks (app_steps.cpp) ---- */
/* The app started and its line says it ran in the space's pid and mount
 * namespaces (those of the slot's init), with a /proc of its own, its uid,
 * no descriptor beyond the standard three and, with --read, that text. */
void checkAppInSpace(Step &step, const App &app, int space, const std::string &read = "");
/* The app started and stayed in the root namespaces. */
void checkAppInRoot(Step &step, const App &app);
/* No mount at the user's storage paths in the root namespace nor in any
 * space (the inits in the shared table); what is left, as failures. */
void checkStorageGone(Step &step, int userId);
/* The live spaces of the shared table: space number and init pid. */
std::vector<std::pair<int, pid_t>> liveSpaces();

/* ---- the steps (one file per area) ---- */
void bootStep(Day &day, Step &step);       /* boot.cpp */
void unlockStep(Day &day, Step &step);     /* storage_steps.cpp */
void appsStep(Day &day, Step &step);       /* app_steps.cpp */
void networkStep(Day &day, Step &step);    /* network_step.cpp */
void passwordStep(Day &day, Step &step);   /* storage_steps.cpp */
void stopUserStep(Day &day, Step &step);   /* stop_step.cpp */
void relockStep(Day &day, Step &step);     /* storage_steps.cpp */
void cardStep(Day &day, Step &step);       /* card_step.cpp */
void removeUserStep(Day &day, Step &step); /* remove_step.cpp */
void wholeDayStep(Day &day, Step &step);   /* whole_day.cpp */
void shutDown(Day &day);                   /* boot.cpp */

/* ---- shared facts of the day ---- */
constexpr const char kNotesPackage[] = "com.example.notes";
constexpr const char kDialerPackage[] = "com.android.dialer";
constexpr const char kSeinfo[] = "default";
constexpr int kPidNs = 0;
constexpr int kMntNs = 1;
/* The file each user's notes app writes, below /data/user/<N>/<package>. */
constexpr const char kNoteName[] = "note.txt";
/* The system user: it owns /data/system, /data/user and the users' key
 * files. */
constexpr uid_t kSystemUid = 1000;
/* The mount's answer to authentication data that opens no key. */
constexpr int kWrongAuthentication = -210;
/* One keyring and five keys per unlocked user. */
constexpr long kKeysPerUser = 6;
/* How long a space's init gets to end once its space goes. */
constexpr int kInitGoneMs = 5000;
/* The card as apps see it, and the media daemon's mount it is bound from. */
constexpr const char kCard[] = "/storage/card";
constexpr const char kInternalCard[] = "/mnt/media_rw/card";
std::string noteText(int userId);
std::string appDataDir(int userId);
std::string notePath(int userId);
std::string payloadPath(int userId);
User &user(Day &day, int userId);

} // namespace zvday
