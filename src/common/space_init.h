/* A space's init process, as every check of one knows it: the command line
 * it begins with. */
#pragma once

constexpr const char ZV_SPACE_INIT_COMMAND[] = "/system/bin/namespaceInit";

enum SpaceInitCheck {
    kIsSpaceInit,
    kNotSpaceInit,
    kSpaceInitUnreadable, /* errno says why */
};

/* Whether the command line below procDirFd (a /proc/<pid> directory) begins
 * with ZV_SPACE_INIT_COMMAND, read as isProcessName reads it: at most 256
 * bytes, the last made NUL. Logs nothing. */
SpaceInitCheck checkSpaceInitCommand(int procDirFd);
