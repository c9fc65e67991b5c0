/*
 * What root may trust on the way to a key or salt file: a directory that
 * someone other than root and the system user can write could have a file
 * planted in it. Shared by the storage code and the card's salt file.
 */
#pragma once

#include <sys/stat.h>

/* Owner root or the system user (1000), writable neither by others nor by
 * a group other than root or the system user. */
bool keyDirTrusted(const struct stat *st);

/* keyDirTrusted on an open directory. A refusal, or a directory that cannot
 * be examined, is logged to the system buffer under tag as "<kind>
 * directory <path> ...", kind naming what the directory holds. */
bool keyDirAccepted(int fd, const char *path, const char *tag, const char *kind);

/* Puts from at to in dir only when to does not exist yet (EEXIST then):
 * renameat2(RENAME_NOREPLACE) as a raw system call, since the device's libc
 * may lack the wrapper, or linkat + unlinkat where the kernel has no such
 * call or the file system no such flag. 0, or -1 with errno. */
int publishNewName(int dir, const char *from, const char *to);

/* A key or salt file is written to a draft beside its name and only then
 * named, so that an interrupted writer leaves the previous file (or none),
 * never a half-written one. */

/* Creates the draft name in dir: exactly mode whatever the umask, owned by
 * the system user where that can be done (best effort, as for the files
 * beside it). A draft left by an interrupted writer is removed first. The
 * descriptor, or -1 with errno and no draft left. */
int createDraftAt(int dir, const char *name, mode_t mode);

/* Gives the written, synced and closed draft its name in dir (a
 * replacement, or only a new name through publishNewName): 0; or -1 with
 * errno, the draft removed and the name as it was. Then makes the new name
 * durable with an fsync of dir; when that fails the file is in place all
 * the same, so the failure is logged (error, system buffer, under tag) and
 * the answer stays 0, the one that matches the directory. */
int publishDraftAt(int dir, const char *draft, const char *name, bool replace, const char *tag);
