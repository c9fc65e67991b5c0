/*
 * A private copy of the device's file-system layout for tests and the demo,
 * so that the real paths (/dev/socket/zv, /data, /system) are used while the
 * host stays untouched.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Moves the calling process (root, single-threaded) into a private mount
 * namespace whose root is a fresh tmpfs: every top-level entry of the host's
 * root is bound into it, except /data and /system (fresh, empty tmpfs each)
 * and /dev (a fresh tmpfs holding binds of the host's character devices
 * null, zero, full, random, urandom and tty, a fresh /dev/shm, /dev/pts, and
 * a fresh tmpfs /dev/socket holding an empty /dev/socket/zv, mode 0755,
 * owned by the system user 1000:1000),
 * then changes root into it. Children inherit the sandbox.
 * With ZV_NO_SANDBOX=1 in the environment (inside the test virtual machine,
 * which is private already) it only creates the missing directories.
 * Returns 0, or -1 with errno set and a message on stderr.
 */
int zv_enter_sandbox(void);

/*
 * The directory of the running program, found once: zv_enter_sandbox asks
 * before it changes root, after which /proc/self/exe may name a path that
 * is no longer reachable. "." when it cannot be read.
 */
const char *zv_program_directory(void);

#ifdef __cplusplus
}
#endif
