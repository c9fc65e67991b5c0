/* The two identities the library trusts: root and the platform's system
 * user. Only they may call the services, and only they may own or
 * group-write a directory on the way to a key. */
#pragma once

constexpr unsigned ZV_SYSTEM_ID = 1000;

/* Root (0) or the system user, as a user or a group id. */
static inline bool isRootOrSystemId(unsigned id)
{
    return id == 0 || id == ZV_SYSTEM_ID;
}
