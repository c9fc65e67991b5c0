#include "demo_support.h"

#include <zv_sandbox.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

namespace zvdemo {
namespace {

/* On the sandbox's own root: gone with the sandbox. */
constexpr const char kWorkDirTemplate[] = "/zv-demo.XXXXXX";
constexpr mode_t kWorkDirMode = 0755;
/* The demo's processes of other users append to the log too. */
constexpr mode_t kSharedFileMode = 0666;
constexpr int kPollStepUs = 10000;

bool writeShared(const std::string &path, const std::string &content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kSharedFileMode);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, kSharedFileMode) == 0 &&
              write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return ok;
}

long long nowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

std::string prepareWorkDir(const std::vector<std::string> &properties)
{
    std::string dir = kWorkDirTemplate;
    if (mkdtemp(&dir[0]) == nullptr || chmod(dir.c_str(), kWorkDirMode) != 0) {
        fprintf(stderr, "zv-demo: cannot create %s: %s\n", dir.c_str(), strerror(errno));
        return std::string();
    }
    std::string content;
    for (const std::string &property : properties)
        content += property + "\n";
    std::string logPath = dir + "/log";
    std::string propertyPath = dir + "/properties";
    if (!writeShared(logPath, "") || !writeShared(propertyPath, content)) {
        fprintf(stderr, "zv-demo: cannot write in %s: %s\n", dir.c_str(), strerror(errno));
        return std::string();
    }
    setenv("ZV_LOG_FILE", logPath.c_str(), 1);
    setenv("ZV_PROPERTY_FILE", propertyPath.c_str(), 1);
    return dir;
}

std::string enterAsRoot(const char *program, const char *why,
                        const std::vector<std::string> &properties)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (geteuid() != 0) {
        fprintf(stderr, "%s: run as root (%s)\n", program, why);
        return std::string();
    }
    if (zv_enter_sandbox() != 0)
        return std::string();
    return prepareWorkDir(properties);
}

/* Beside the demo's own executable. */
std::string builtProgram(const std::string &name)
{
    return std::string(zv_program_directory()) + "/" + name;
}

std::vector<std::string> readLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

int waitChild(pid_t pid, int timeoutMs)
{
    long long deadline = nowMs() + timeoutMs;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR)
            return -1;
        if (nowMs() >= deadline)
            break;
        usleep(kPollStepUs);
    }
    fprintf(stderr, "zv-demo: process %d did not finish in time; killed\n", static_cast<int>(pid));
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

} // namespace zvdemo
