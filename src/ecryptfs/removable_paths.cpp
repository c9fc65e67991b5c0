/* Detection of the removable storage and the names of a user's directory
 * on it, as exported; the bind mount shares the same primitives. */
#include <libnamespaces.h>

#include "common/card_properties.h"

int has_removable_storage(void)
{
    return removableStoragePresent();
}

int is_data_tmpfs_mounted(void)
{
    return dataIsTmpfs();
}

char *get_removable_user_dir(const char *user)
{
    return removableUserDirOf(ZV_CARD_PATH_PROPERTY, user);
}

char *get_internal_removable_user_dir(const char *user)
{
    return removableUserDirOf(ZV_INTERNAL_CARD_PATH_PROPERTY, user);
}
