/*
 * Prints where every field of the shared and wire records lies on the
 * architecture this program was built for, one line each:
 *     field RECORD.FIELD OFFSET WIDTH
 *     size RECORD SIZE
 *     sync NAME TYPE OFFSET WIDTH SLOT
 * "sync" lines name the semaphore and the two mutexes at the offset the
 * library really uses for them in NamespaceData (SLOT "front" or "tail"),
 * which depends on the platform's type sizes. check_layout.sh compares the
 * lists of two architectures.
 */
#include <stdio.h>
#include <sys/utsname.h>

#include <libnamespaces.h>

#include "namespaces/namespace_sync.h"

namespace {

#define ZV_FIELD(record, member) \
    printField(#record "." #member, offsetof(record, member), sizeof(((record *)nullptr)->member))
#define ZV_TAIL_FIELD(member)                                                  \
    printField("NamespaceData.reserved1." #member,                            \
               offsetof(NamespaceData, reserved1) + offsetof(NamespaceDataTail, member), \
               sizeof(((NamespaceDataTail *)nullptr)->member))
#define ZV_SIZE(record) printf("size %s %zu\n", #record, sizeof(record))

void printField(const char *name, size_t offset, size_t width)
{
    printf("field %s %zu %zu\n", name, offset, width);
}

NamespaceData gData;

void printSync(const char *name, const char *type, const void *object, size_t width, bool front)
{
    size_t offset = static_cast<size_t>(static_cast<const uint8_t *>(object) -
                                        reinterpret_cast<const uint8_t *>(&gData));
    printf("sync %s %s %zu %zu %s\n", name, type, offset, width, front ? "front" : "tail");
}

} // namespace

int main()
{
    utsname machine{};
    uname(&machine);
    printf("# %s: sizeof(sem_t) %zu, sizeof(pthread_mutex_t) %zu\n", machine.machine,
           sizeof(sem_t), sizeof(pthread_mutex_t));

    ZV_SIZE(NamespaceTable);
    ZV_FIELD(NamespaceTable, inUse);
    ZV_FIELD(NamespaceTable, user);
    ZV_FIELD(NamespaceTable, initPid);
    ZV_FIELD(NamespaceTable, reserved0);
    ZV_FIELD(NamespaceTable, initSvcAddr);
    ZV_FIELD(NamespaceTable, initSvcAddr.sun_family);
    ZV_FIELD(NamespaceTable, initSvcAddr.sun_path);
    ZV_FIELD(NamespaceTable, padding);
    ZV_FIELD(NamespaceTable, tableFlags);
    ZV_FIELD(NamespaceTable, reserved1);

    ZV_SIZE(NamespaceData);
    ZV_FIELD(NamespaceData, namespaceSem);
    ZV_FIELD(NamespaceData, tableMutex);
    ZV_FIELD(NamespaceData, initSvcMsgMutex);
    ZV_FIELD(NamespaceData, namespacesDisabled);
    ZV_FIELD(NamespaceData, netNamespacesDisabled);
    ZV_FIELD(NamespaceData, debugEnabled);
    ZV_FIELD(NamespaceData, reserved0);
    ZV_FIELD(NamespaceData, vethNet0);
    for (int i = 0; i < ZV_NAMESPACE_TABLES; ++i) {
        char name[48];
        snprintf(name, sizeof(name), "NamespaceData.tables[%d]", i);
        printField(name, offsetof(NamespaceData, tables) + i * sizeof(NamespaceTable),
                   sizeof(NamespaceTable));
    }
    ZV_FIELD(NamespaceData, reserved1);
    ZV_TAIL_FIELD(initClaim);
    ZV_TAIL_FIELD(reserved);
    ZV_TAIL_FIELD(namespaceSem);
    ZV_TAIL_FIELD(tableMutex);
    ZV_TAIL_FIELD(initSvcMsgMutex);
    ZV_TAIL_FIELD(tableLockHolder);
    ZV_TAIL_FIELD(initSvcMsgLockHolder);
    ZV_TAIL_FIELD(initSvcMsgSpace);
    ZV_TAIL_FIELD(reserved2);
    ZV_TAIL_FIELD(tableGenerations);

    printSync("namespaceSem", "sem_t", namespaceSemaphore(&gData), sizeof(sem_t),
              ZV_SEM_IN_FRONT);
    printSync("tableMutex", "pthread_mutex_t", namespaceTableMutex(&gData),
              sizeof(pthread_mutex_t), ZV_MUTEX_IN_FRONT);
    printSync("initSvcMsgMutex", "pthread_mutex_t", namespaceInitSvcMsgMutex(&gData),
              sizeof(pthread_mutex_t), ZV_MUTEX_IN_FRONT);

    ZV_SIZE(ServiceMsg);
    ZV_FIELD(ServiceMsg, code);
    ZV_FIELD(ServiceMsg, arg1);
    ZV_FIELD(ServiceMsg, arg2);
    ZV_FIELD(ServiceMsg, arg3);

    ZV_SIZE(InitCmd);
    ZV_FIELD(InitCmd, code);
    ZV_FIELD(InitCmd, arg);
    ZV_FIELD(InitCmd, arg2);
    ZV_FIELD(InitCmd, part);
    ZV_FIELD(InitCmd, nextLength);
    ZV_FIELD(InitCmd, text);

    ZV_SIZE(HelperMsg);
    ZV_FIELD(HelperMsg, code);
    ZV_FIELD(HelperMsg, length);
    ZV_FIELD(HelperMsg, text);
    return 0;
}
