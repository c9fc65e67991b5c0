/* Helpers of the platform tests: a private temporary directory, scoped
 * environment settings and bounded waits for children. */
#pragma once

#include <sys/types.h>

#include <string>

namespace platformtest {

/* A fresh directory under /tmp, removed with everything in it afterwards. */
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

/* Sets (or, with a null value, unsets) an environment variable for one
 * scope and restores the earlier state afterwards. */
struct ScopedEnv {
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    std::string name;
    std::string saved;
    bool wasSet;
};

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &content);

/* Waits at most timeoutSeconds for the child, kills it when it overstays;
 * returns its exit status, or -1 when it did not exit normally. */
int waitChild(pid_t pid, int timeoutSeconds);

int countOpenFds();

} // namespace platformtest
