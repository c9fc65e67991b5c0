/*
 * Host stand-in for the maker's utility library: the client sockets of the
 * service channels, the request scrambler, and a small string set.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <sys/un.h>

/* Marks the functions that leave libzvutil.so (built with hidden visibility). */
#define ZV_UTIL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Opens a close-on-exec AF_UNIX datagram socket bound to the client address
 * basePath followed by id in decimal ("/dev/socket/zv/nsSvcClient-4243"),
 * stores it in *fd and fills *addr with the address. Whatever is already at
 * that path makes the bind fail (EADDRINUSE): the caller clears the way. The
 * socket file is readable and writable by owner and group only: 0660, never
 * wider at any moment (the socket's mode is set before bind, which creates
 * the file with it less the umask; chmod right after bind restores what the
 * umask removed). A name that does not fit sun_path is ENAMETOOLONG.
 *
 * Returns 0, or -1 with errno set; *fd and *addr are written only on
 * success, and a failure leaves no descriptor open.
 */
ZV_UTIL_API int open_zv_svc(int *fd, const char *basePath, struct sockaddr_un *addr, int id);

/* Scrambles len bytes of msg in place, byte i with key[i % keyLen], and
 * returns msg. Applying it twice with the same key gives the original. A
 * null msg or key, len <= 0 or keyLen <= 0 leave msg as it is. */
ZV_UTIL_API char *xorMsg(char *msg, int len, const char *key, int keyLen);

/* malloc that zero-fills; release with free. */
ZV_UTIL_API void *grMalloc(size_t size);

/* A set of strings with their own copies of the keys (chained, grows as it
 * fills; create_hash_table's count is only a hint and may be 0). */
typedef struct zv_hash_table zv_hash_table;

ZV_UTIL_API zv_hash_table *create_hash_table(unsigned int expectedEntries);
/* Adds a copy of key; value must be null and valueLength 0. True when the key
 * is in the table afterwards (a key added twice is stored once); false for a
 * null table or key, a value, or no memory. */
ZV_UTIL_API bool add_key(zv_hash_table *table, const char *key, void *value, int valueLength);
/* A null table holds nothing. */
ZV_UTIL_API bool lookup_key(zv_hash_table *table, const char *key);
/* Frees the table and its keys; a null table is ignored. */
ZV_UTIL_API void free_hash_table(zv_hash_table *table);

/* Whether path names an existing file of any kind, following symbolic
 * links as access(F_OK) does: a dangling link does not exist. */
ZV_UTIL_API bool file_exist(const char *path);

#ifdef __cplusplus
}
#endif
