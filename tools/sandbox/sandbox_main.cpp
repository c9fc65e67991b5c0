/*
 * zv-sandbox CMD ARGS...: runs a command inside the sandbox (zv_sandbox.h).
 */
#include "zv_sandbox.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {
constexpr int kExecFailed = 127;
constexpr int kUsage = 2;
} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s CMD [ARGS...]\n", argv[0]);
        return kUsage;
    }
    /* The sandbox mirrors the host's tree, so the caller's directory is
     * usually there too; relative command paths then keep working. */
    char *cwd = getcwd(nullptr, 0);
    if (zv_enter_sandbox() != 0) {
        free(cwd);
        fprintf(stderr, "%s: cannot enter the sandbox\n", argv[0]);
        return kExecFailed;
    }
    if (cwd != nullptr && chdir(cwd) != 0)
        fprintf(stderr, "%s: staying in /: %s: %s\n", argv[0], cwd, strerror(errno));
    free(cwd);
    execvp(argv[1], argv + 1);
    fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], strerror(errno));
    return kExecFailed;
}
