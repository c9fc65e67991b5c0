/*
 * Which id a process opens its client sockets with, and clearing the way for
 * the name it makes.
 *
 * The utility library names a client socket by its base path and the id
 * ("/dev/socket/zv/nsSvcClient-4243"). Only the process that called
 * setSpaceId uses the id it set; every other process (a child of a space's
 * init included) uses one of its own, derived from its pid, from the ids at
 * or below ZV_OWN_CLIENT_ID_TOP, which no namespace user number uses. The
 * storage helper's socket keeps the id -1.
 */
#pragma once

#include <sys/un.h>

#define ZV_HELPER_CLIENT_ID (-1)
#define ZV_OWN_CLIENT_ID_TOP (-2)

/* The id this process tries first for a socket of base path basePath:
 * spaceId in the process that set it, else its own, or -1 for the helper. */
int firstClientId(bool useSpaceId);
/* The next id to try after `id` was taken by a live socket; false when
 * there is none (a fixed id, or the alternatives ran out). */
bool nextClientId(bool useSpaceId, int *id);

/* "<basePath><id>" into path; false when it does not fit. */
bool formatClientPath(char (&path)[sizeof(((struct sockaddr_un *)nullptr)->sun_path)],
                      const char *basePath, int id);

/* Whether the name may be bound: nothing there, or a socket file nobody
 * answers on (a connect refused), which is removed. A live socket or any
 * other kind of file leaves the name taken: false. */
bool clearClientPath(const char *path);
