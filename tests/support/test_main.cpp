/*
 * Main of every test program: enters the sandbox, then points the log and
 * the system properties at files in a private working directory.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <android/log.h>
#include <gtest/gtest.h>

#include "support_internal.h"
#include "zv_sandbox.h"

namespace {

/* On the sandbox's own root, which the host never sees; the second choice
 * serves a read-only root. */
constexpr const char *kWorkDirTemplates[] = {"/zv-test.XXXXXX", "/tmp/zv-test.XXXXXX"};

std::string makeWorkDir()
{
    for (const char *pattern : kWorkDirTemplates) {
        std::string path = pattern;
        if (mkdtemp(&path[0]) != nullptr && chmod(path.c_str(), zvtest::kWorkDirMode) == 0)
            return path;
    }
    return std::string();
}

bool createShared(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, zvtest::kSharedFileMode);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, zvtest::kSharedFileMode) == 0;
    close(fd);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (zv_enter_sandbox() != 0) {
        fprintf(stderr, "test main: cannot enter the sandbox; refusing to run on the host\n");
        return 1;
    }
    std::string workDir = makeWorkDir();
    if (workDir.empty()) {
        fprintf(stderr, "test main: cannot create a working directory: %s\n", strerror(errno));
        return 1;
    }
    zvtest::setWorkDir(workDir);
    std::string logFile = workDir + "/" + zvtest::kLogFileName;
    std::string propertyFile = workDir + "/" + zvtest::kPropertyFileName;
    if (!createShared(logFile) || !createShared(propertyFile)) {
        fprintf(stderr, "test main: cannot create files in %s: %s\n", workDir.c_str(),
                strerror(errno));
        return 1;
    }
    setenv("ZV_LOG_FILE", logFile.c_str(), 1);
    setenv("ZV_PROPERTY_FILE", propertyFile.c_str(), 1);
    /* The log reads its settings once: open the sink now, before any test
     * counts its descriptors. */
    zv_log_reload_settings();

    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
