/* The namespace user number that keys tables, caches and requests. */
#pragma once

#define ZV_DEFAULT_SPACE_USER 2

/* User 0 becomes 2, user 98 becomes 3, any other user id is unchanged. */
int namespaceUserNumber(int userId);
