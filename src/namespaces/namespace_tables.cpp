#include "namespaces/namespace_tables.h"

#include "common/log.h"

#include <libnamespaces.h>

#include <string.h>

namespace {

constexpr int kOwnerUser = 0;
constexpr int kUser98 = 98;
constexpr int kUser98Space = 3;

NamespaceTable *findTable(NamespaceData *data, int user)
{
    for (int i = 0; i < ZV_NAMESPACE_TABLES; ++i) {
        NamespaceTable *table = &data->tables[i];
        if (table->inUse != 0 && table->user == user)
            return table;
    }
    return nullptr;
}

} // namespace

int namespaceUserNumber(int userId)
{
    if (userId == kOwnerUser)
        return ZV_DEFAULT_SPACE_USER;
    if (userId == kUser98)
        return kUser98Space;
    return userId;
}

NamespaceTable *createNamespaceTable(NamespaceData *data, int user)
{
    if (data == nullptr) {
        nsLogE("%s:%d data is null", "createNamespaceTable", __LINE__);
        return nullptr;
    }
    for (int i = 0; i < ZV_NAMESPACE_TABLES; ++i) {
        NamespaceTable *table = &data->tables[i];
        if (table->inUse == 0) {
            table->inUse = 1;
            table->user = user;
            return table;
        }
    }
    nsLogE("%s:%d all namespace tables have already been allocated", "createNamespaceTable", __LINE__);
    return nullptr;
}

NamespaceTable *getNamespaceTable(NamespaceData *data, int user)
{
    if (data == nullptr) {
        nsLogE("%s:%d data is null", "getNamespaceTable", __LINE__);
        return nullptr;
    }
    NamespaceTable *table = findTable(data, user);
    if (table == nullptr)
        nsLogW("%s:%d unable to find an allocated namespace table for user %d; it may not be required",
               "getNamespaceTable", __LINE__, user);
    return table;
}

void freeNamespaceTable(NamespaceData *data, int user)
{
    if (data == nullptr) {
        nsLogE("%s:%d data is null", "freeNamespaceTable", __LINE__);
        return;
    }
    NamespaceTable *table = findTable(data, user);
    if (table == nullptr) {
        nsLogE("%s:%d nothing freed", "freeNamespaceTable", __LINE__);
        return;
    }
    memset(table, 0, sizeof(*table));
}
