/*
 * libnamespaces: isolated user environments ("spaces") on one device.
 *
 * The one public header of the library: the records shared with other
 * processes (shared memory and wire), the reply values of the services, and
 * every exported function and variable. All exports have C linkage except
 * ecryptfs_hashauthdata, whose symbol carries its parameter types.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/un.h>

#define ZV_EXPORT __attribute__((visibility("default")))

/* ---------------------------------------------------------------------------
 * Reply values of the services. Any other value is the service's answer.
 */
#define SVC_FD_FOLLOWS (-200) /* a descriptor came with the reply */
#define SVC_ABORT (-201)      /* the init service refused a record */
#define SVC_DONE (-202)       /* the command was carried out */

/* ---------------------------------------------------------------------------
 * Request codes (the first word of every request).
 */
enum ZvRequestCode {
    /* ServiceMsg, namespace service */
    ZV_REQ_PID_TABLE_FD = -1,
    ZV_REQ_NAMESPACE_DATA_FD = -2,
    ZV_REQ_SEND_PID = -4,
    ZV_REQ_MNTBNDNET_UID = -6,
    ZV_REQ_UMNTNET_UID = -7,
    ZV_REQ_NETNS_CONNECT_SETUP = -20,
    ZV_REQ_CHANGE_VETH_NET = -22,
    /* ServiceMsg, create service */
    ZV_REQ_CREATE_NAMESPACE = -18,
    ZV_REQ_FREE_NAMESPACE = -21,
    /* InitCmd, init service of a space */
    ZV_CMD_KILL_INIT_PROCESS = -3,
    ZV_CMD_TUN_CREATE = -9,
    ZV_CMD_TUN_SET_ADDRESSES = -11,
    ZV_CMD_TUN_RESET = -12,
    ZV_CMD_TUN_CHECK = -14,
    ZV_CMD_TUN_SET_DNS_SERVERS = -15,
    ZV_CMD_SET_DEFAULT_INTERFACE_FOR_DNS = -16,
    ZV_CMD_SET_SPACE_NETWORK_MODE = -17,
    ZV_CMD_ABORT = SVC_ABORT,
    /* HelperMsg, storage helper on the namespace service */
    ZV_HELPER_MOUNT_REMOVABLE = -125,
    ZV_HELPER_UNMOUNT_REMOVABLE = -126,
    ZV_HELPER_WIPE_REMOVABLE = -127,
};

/* ---------------------------------------------------------------------------
 * Shared memory: NamespaceTable and NamespaceData.
 *
 * Built separately by the services and every client, so the layout is fixed
 * byte for byte. The semaphore and mutex slots at the front have the widths
 * of the device's types; where the build platform's types are larger, the
 * library keeps them in the reserved tail instead and leaves every field from
 * offset 96 on where it is.
 */
#define ZV_NAMESPACE_TABLES 20
#define ZV_NAMESPACE_DATA_SIZE 4096
#define ZV_TABLE_FLAG_NETWORK_MODE 0x10000000u

typedef struct NamespaceTable {
    int32_t inUse;                 /* non-zero: allocated */
    int32_t user;                  /* namespace user number */
    int32_t initPid;               /* pid of the space's init process */
    int32_t reserved0;
    struct sockaddr_un initSvcAddr; /* the space's init service */
    uint8_t padding[2];
    uint32_t tableFlags;           /* bit 28: network mode */
    uint8_t reserved1[12];
} NamespaceTable;

typedef struct NamespaceData {
    uint8_t namespaceSem[16];      /* all zero: region not initialised */
    uint8_t tableMutex[40];
    uint8_t initSvcMsgMutex[40];
    uint8_t namespacesDisabled;
    uint8_t netNamespacesDisabled;
    uint8_t debugEnabled;
    uint8_t reserved0;
    uint32_t vethNet0;
    NamespaceTable tables[ZV_NAMESPACE_TABLES];
    uint8_t reserved1[1112];
} NamespaceData;

/* ---------------------------------------------------------------------------
 * The library's use of the reserved tail of NamespaceData (from offset
 * 2984, ZV_NAMESPACE_DATA_TAIL_OFFSET). Other processes that map the region
 * leave these bytes alone; everything after tableGenerations stays unused.
 *
 * The two lock holder words identify who holds tableMutex and
 * initSvcMsgMutex: the holder's pid in its low 32 bits and the low 32 bits
 * of its start time (clock ticks since boot, /proc/<pid>/stat) in the high
 * ones; 0 when nobody does. Where the platform has robust mutexes, the
 * mutexes are the locks and the words are written right after the
 * acquisition, so that a takeover can name the dead holder; where it has
 * none, the words themselves are the locks, taken by compare-and-swap.
 */
#define ZV_NAMESPACE_DATA_TAIL_OFFSET 2984
#define ZV_TAIL_SYNC_SLOT 64

typedef struct NamespaceDataTail {
    int32_t initClaim;  /* pid of the process initialising a blank region; 0: none */
    int32_t reserved;
    /* The semaphore and mutexes where the platform's types do not fit their
     * front slots (glibc's semaphore; its mutexes on 64-bit ARM). */
    uint8_t namespaceSem[ZV_TAIL_SYNC_SLOT];
    uint8_t tableMutex[ZV_TAIL_SYNC_SLOT];
    uint8_t initSvcMsgMutex[ZV_TAIL_SYNC_SLOT];
    uint64_t tableLockHolder;
    uint64_t initSvcMsgLockHolder;
    /* Namespace user number of the space whose command holds
     * initSvcMsgMutex (0: none): a takeover sends it the abort record. */
    int32_t initSvcMsgSpace;
    uint32_t reserved2;
    /* Per slot: advanced under tableMutex at every successful creation and
     * teardown, so that a cached namespace descriptor of an earlier space
     * of the slot is never joined again, even when its init pid is reused. */
    uint32_t tableGenerations[ZV_NAMESPACE_TABLES];
} NamespaceDataTail;

/* ---------------------------------------------------------------------------
 * Shared memory: the PidTable, written by the namespace service and only read
 * (mapped read-only) by the library: 100 entries from offset 0, the rest of
 * the 4096 bytes unused.
 */
#define ZV_PID_TABLE_ENTRIES 100
#define ZV_PID_TABLE_SIZE 4096

typedef struct PidTableEntry {
    int32_t pid;   /* the pid the entry is about */
    int32_t nsPid; /* the namespace pid the service associates with it */
    int32_t user;  /* namespace user number of the space */
} PidTableEntry;

typedef struct PidTable {
    PidTableEntry entries[ZV_PID_TABLE_ENTRIES];
    uint8_t reserved[ZV_PID_TABLE_SIZE - ZV_PID_TABLE_ENTRIES * sizeof(PidTableEntry)];
} PidTable;

/* ---------------------------------------------------------------------------
 * Wire records, in the form handed to the senders (before scrambling).
 * Numbers are little-endian signed 32-bit; unnamed bytes are zero.
 */
typedef struct ServiceMsg {
    int32_t code;
    int32_t arg1;
    int32_t arg2;
    int32_t arg3;
} ServiceMsg;

/* A record of an init-service command: 24 + n bytes for a text of n
 * characters; the text (with its NUL) starts at offset 20, zero padding
 * follows. sizeof(InitCmd) is the size of a record with an empty text. */
typedef struct InitCmd {
    int32_t code;
    int32_t arg;
    int32_t arg2;
    int32_t part;       /* 1: preamble; 2, 3, 4: text records */
    int32_t nextLength; /* length of the next record; 0 in the last */
    char text[4];
} InitCmd;

/* A storage helper request: 16 + n bytes for a text of n characters, the
 * text (without NUL) at offset 8, then 8 zero bytes. */
typedef struct HelperMsg {
    int32_t code;
    int32_t length;
    char text[8];
} HelperMsg;

#ifdef __cplusplus
static_assert(offsetof(NamespaceTable, inUse) == 0, "NamespaceTable layout");
static_assert(offsetof(NamespaceTable, user) == 4, "NamespaceTable layout");
static_assert(offsetof(NamespaceTable, initPid) == 8, "NamespaceTable layout");
static_assert(offsetof(NamespaceTable, initSvcAddr) == 16, "NamespaceTable layout");
static_assert(sizeof(struct sockaddr_un) == 110, "sockaddr_un layout");
static_assert(offsetof(NamespaceTable, tableFlags) == 128, "NamespaceTable layout");
static_assert(sizeof(NamespaceTable) == 144, "NamespaceTable layout");

static_assert(offsetof(NamespaceData, namespaceSem) == 0, "NamespaceData layout");
static_assert(offsetof(NamespaceData, tableMutex) == 16, "NamespaceData layout");
static_assert(offsetof(NamespaceData, initSvcMsgMutex) == 56, "NamespaceData layout");
static_assert(offsetof(NamespaceData, namespacesDisabled) == 96, "NamespaceData layout");
static_assert(offsetof(NamespaceData, netNamespacesDisabled) == 97, "NamespaceData layout");
static_assert(offsetof(NamespaceData, debugEnabled) == 98, "NamespaceData layout");
static_assert(offsetof(NamespaceData, vethNet0) == 100, "NamespaceData layout");
static_assert(offsetof(NamespaceData, tables) == 104, "NamespaceData layout");
static_assert(offsetof(NamespaceData, reserved1) == 2984, "NamespaceData layout");
static_assert(sizeof(NamespaceData) == ZV_NAMESPACE_DATA_SIZE, "NamespaceData layout");
static_assert(offsetof(NamespaceData, reserved1) == ZV_NAMESPACE_DATA_TAIL_OFFSET, "NamespaceData layout");
static_assert(offsetof(NamespaceDataTail, namespaceSem) == 8, "NamespaceDataTail layout");
static_assert(offsetof(NamespaceDataTail, tableMutex) == 72, "NamespaceDataTail layout");
static_assert(offsetof(NamespaceDataTail, initSvcMsgMutex) == 136, "NamespaceDataTail layout");
static_assert(offsetof(NamespaceDataTail, tableLockHolder) == 200, "NamespaceDataTail layout");
static_assert(offsetof(NamespaceDataTail, initSvcMsgLockHolder) == 208, "NamespaceDataTail layout");
static_assert(offsetof(NamespaceDataTail, initSvcMsgSpace) == 216, "NamespaceDataTail layout");
static_assert(offsetof(NamespaceDataTail, tableGenerations) == 224, "NamespaceDataTail layout");
static_assert(sizeof(NamespaceDataTail) == 304, "NamespaceDataTail layout");
static_assert(sizeof(NamespaceDataTail) <= sizeof(((NamespaceData *)nullptr)->reserved1),
              "NamespaceDataTail fits the reserved tail");

static_assert(offsetof(PidTableEntry, nsPid) == 4, "PidTable layout");
static_assert(offsetof(PidTableEntry, user) == 8, "PidTable layout");
static_assert(sizeof(PidTableEntry) == 12, "PidTable layout");
static_assert(offsetof(PidTable, reserved) == 1200, "PidTable layout");
static_assert(sizeof(PidTable) == ZV_PID_TABLE_SIZE, "PidTable layout");

static_assert(offsetof(ServiceMsg, arg3) == 12 && sizeof(ServiceMsg) == 16, "ServiceMsg layout");
static_assert(offsetof(InitCmd, part) == 12, "InitCmd layout");
static_assert(offsetof(InitCmd, nextLength) == 16, "InitCmd layout");
static_assert(offsetof(InitCmd, text) == 20 && sizeof(InitCmd) == 24, "InitCmd layout");
static_assert(offsetof(HelperMsg, text) == 8 && sizeof(HelperMsg) == 16, "HelperMsg layout");
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Shared namespace state.
 */
ZV_EXPORT NamespaceData *getNamespaceData(const char *caller, int line);
ZV_EXPORT bool isNamespacesEnabled(void);
ZV_EXPORT bool isNetNamespacesEnabled(void);
ZV_EXPORT int signalCloneMtx(void);
ZV_EXPORT void setSpaceId(int id);
ZV_EXPORT void prtNsDebugMsg(NamespaceData *data, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* Namespace tables; none of them locks: hold tableMutex around use. */
ZV_EXPORT NamespaceTable *createNamespaceTable(NamespaceData *data, int user);
ZV_EXPORT NamespaceTable *getNamespaceTable(NamespaceData *data, int user);
ZV_EXPORT void freeNamespaceTable(NamespaceData *data, int user);

/* ---------------------------------------------------------------------------
 * Placement of a new application process into its space's namespaces.
 * nsType: 0 pid, 1 mount, 2 uts, 3 network, 4 ipc, 5 mount (only pid and
 * mount are joined; 2, 3 and 4 report success without joining).
 */
ZV_EXPORT bool set_namespace(int uid, int nsType, const char *seinfo, const char *appName);
ZV_EXPORT bool forcePkgInRootNamespace(const char *appName);
/* Joins namespace nsType of pid without the descriptor cache. */
ZV_EXPORT bool unset_namespace(int pid, int nsType);
/* True when the command line of pid begins with name. */
ZV_EXPORT bool isProcessName(int pid, const char *name);
/* True inside a space's pid namespace (computed once per process). */
ZV_EXPORT bool inNamespace(void);
/* The namespace pid of pid in the space of Android user userId; 0 when
 * there is none or it cannot be learnt. */
ZV_EXPORT int get_ns_pid(int userId, int serviceArg, int pid);
/* Tears the space of user userId down (true when done or when namespaces
 * are disabled). */
ZV_EXPORT bool free_namespace(int userId);
/* In a space's init process (root, pid 1): closes the namespace-service
 * socket opened with id, removes its file and unmaps NamespaceData. */
ZV_EXPORT void freeNamespaceLibResources(int id);

/* ---------------------------------------------------------------------------
 * Service channels.
 */
ZV_EXPORT extern int namespaceServiceFd;       /* -1: not open */
ZV_EXPORT extern int namespaceCreateServiceFd; /* -1: not open */
ZV_EXPORT extern char *zvServiceSocketName;    /* writable; read on connect */
ZV_EXPORT int open_zenvola_svc(void);

/* The storage helper client: its own socket, the namespace service's
 * destination. */
ZV_EXPORT extern int namespaceSvcFd; /* -1: not open */
ZV_EXPORT int init_zv_service(void);
ZV_EXPORT int send_zvService(int code, const char *text);
ZV_EXPORT int recv_zvService(void);

/* ---------------------------------------------------------------------------
 * Space networking: commands to a space's init service (userId is the
 * Android user id), the subnet check and a space's network mode. Results:
 * the service's answer, or -1 when the command could not be carried through.
 */
ZV_EXPORT int tunCreate(int userId, int mtu);
ZV_EXPORT int tunSetAddresses(int userId, const char *name, const char *addresses);
ZV_EXPORT int tunCommand(int userId, int code, const char *name);
ZV_EXPORT int tunReset(int userId, const char *name);
ZV_EXPORT int tunCheck(int userId, const char *name);
ZV_EXPORT int setDefaultInterfaceForDns(int userId, const char *name);
ZV_EXPORT int tunSetDnsServers(int userId, const char *name, const char *servers,
                               const char *domains);
/* 0: no collision (or the interface has no readable IPv4 address); the
 * namespace service's reply to change_veth_net; -1: not sent. */
ZV_EXPORT int checkSubnet(const char *name);
/* 1 when the space's init service answered 0; 0 otherwise. */
ZV_EXPORT int setSpaceNetworkMode(int userId, int newNetworkMode);

/* ---------------------------------------------------------------------------
 * Encrypted user storage. Results: 0 or a negative code (-203 .. -220).
 */
ZV_EXPORT extern const char *DEFAULT_AUTH_DATA;
ZV_EXPORT extern const int DESCRIPTION_LENGTH;

ZV_EXPORT int ecryptfs_mount(const char *user, const char *authid, const char *sig,
                             const char *fnek_sig, const char *media_sig,
                             const char *media_fnek_sig, const char *auth_data);
ZV_EXPORT int ecryptfs_update(const char *user, const char *authid, const char *sig,
                              const char *fnek_sig, const char *media_sig,
                              const char *media_fnek_sig, const char *auth_data);
ZV_EXPORT int ecryptfs_overwrite(const char *user);
ZV_EXPORT int ecryptfs_unmount(const char *user);
ZV_EXPORT int ecryptfs_unmount_media(const char *user);

/* ---------------------------------------------------------------------------
 * Removable storage. A user text is the user id as 1 to 10 decimal digits;
 * anything else cannot name a directory and gets the "cannot build the
 * name" result of the operation.
 */
ZV_EXPORT int has_removable_storage(void);
ZV_EXPORT int is_data_tmpfs_mounted(void);
/* "<card path>/_zv_<serial>_<user>", malloc'd (free it), or null. */
ZV_EXPORT char *get_removable_user_dir(const char *user);
ZV_EXPORT char *get_internal_removable_user_dir(const char *user);
/* 1: bind-mounted, or not needed; 0: failed. */
ZV_EXPORT int bind_mount_removable_dir(int userId);

/* In the calling process, over the storage workers: 0 or -203 .. -220. */
ZV_EXPORT int ecryptfs_mount_removable(const char *user, const char *sig, const char *fnek_sig,
                                       const char *auth_data);
ZV_EXPORT int ecryptfs_unmount_removable(const char *user);
/* 0: the walk ended normally; an errno value: it stopped on that error;
 * -1: nothing was walked. */
ZV_EXPORT int wipe_removable_user_dir(const char *user);

/* Through the namespace service: 0 done, 1 no removable storage, 2 (mount
 * only) "/data" is a tmpfs, -1 failure. userId runs from 0 to 9999999. */
ZV_EXPORT extern char *USER_SALT_DIR;  /* format with one %d, writable */
ZV_EXPORT extern char *USER_SALT_FILE; /* format with one %d, writable */
ZV_EXPORT extern const int SALT_LENGTH;
ZV_EXPORT int ecryptfsMountRemovable(int userId, const char *auth_data);
ZV_EXPORT int ecryptfsUnmountRemovable(int userId);
ZV_EXPORT int wipeRemovableUserDir(int userId);

/* ---------------------------------------------------------------------------
 * App and user policy.
 */
/* Takes ownership of seinfo (malloc'd): for a package on the exception list
 * it is freed and a malloc'd "default" is returned (null when that copy
 * cannot be made); otherwise seinfo itself comes back. Free the result. */
ZV_EXPORT char *getSeinfoForApp(char *seinfo, const char *pkgName);
/* 0 with both out-values 1 (space user) or both 0; -1 on failure, with both
 * out-values 0 unless a pointer was null. */
ZV_EXPORT int get_space_flags(int userId, int *first, int *second);

#ifdef __cplusplus
} /* extern "C" */

/* PBKDF2-HMAC-SHA256, 2000 iterations: 0 on success, -1 on failure. */
ZV_EXPORT int ecryptfs_hashauthdata(char const *auth_data, int auth_len,
                                    unsigned char const *salt, int salt_len,
                                    unsigned char *out, int out_len);
#endif
