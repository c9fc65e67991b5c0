#include "platform_test_util.h"

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace platformtest {

namespace {

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

} // namespace

TempDir::TempDir()
{
    char pattern[] = "/tmp/zv-platform-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    path = pattern;
}

TempDir::~TempDir()
{
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

ScopedEnv::ScopedEnv(const char *envName, const char *value) : name(envName)
{
    const char *old = getenv(envName);
    wasSet = old != nullptr;
    if (wasSet)
        saved = old;
    if (value != nullptr)
        setenv(envName, value, 1);
    else
        unsetenv(envName);
}

ScopedEnv::~ScopedEnv()
{
    if (wasSet)
        setenv(name.c_str(), saved.c_str(), 1);
    else
        unsetenv(name.c_str());
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

int waitChild(pid_t pid, int timeoutSeconds)
{
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int waited = 0; waited < timeoutSeconds * 100; ++waited) {
        int status;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0)
            return -1;
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

int countOpenFds()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count;
}

} // namespace platformtest
