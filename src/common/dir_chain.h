/*
 * Walking a chain of directories by descriptor. Root never resolves a name
 * twice below a directory someone else may own: each component is opened
 * O_DIRECTORY|O_NOFOLLOW below the descriptor of the one before, so that no
 * directory on the way can be swapped for a link to somewhere else, and
 * every later step works on the descriptor the walk ends with.
 */
#pragma once

#include <stddef.h>

/* How a walk judges the directories it opens: each one is held to the key
 * directory rule (keyDirAccepted: refused as EACCES), and a failure to open
 * one that is not its absence is logged as "<kind> directory <path> cannot
 * be opened, errno = <error>"; both on the system buffer under tag. */
typedef struct DirChainRule {
    const char *tag;
    const char *kind; /* what the directories hold: "key", "salt" */
} DirChainRule;

/* One step: the directory name below dir, shown as path, opened with flags
 * (O_RDONLY or O_PATH; O_DIRECTORY, O_NOFOLLOW and O_CLOEXEC are added) and
 * judged by rule (null: neither checked nor logged). dir stays open. The
 * descriptor, or -1 with errno: ELOOP for a link at the name, ENOTDIR for
 * anything else that is not a directory, EACCES for a refused one. */
int openDirStep(int dir, const char *name, const char *path, int flags, const DirChainRule *rule);

/* Walks on from dir, which holds the directory named by the first done
 * characters of path, through the rest of path one component at a time
 * (empty components skipped), each step as openDirStep. dir is taken over:
 * it is closed on every path. The descriptor of the whole path, or -1 with
 * errno as openDirStep gives it (ENAMETOOLONG for a path of PATH_MAX or
 * more). When only the last component is missing and missingParent is not
 * null, *missingParent holds its parent's descriptor, for the caller to
 * make it in and close (errno ENOENT); otherwise it is -1. */
int openDirChain(int dir, const char *path, size_t done, int flags, const DirChainRule *rule,
                 int *missingParent);
