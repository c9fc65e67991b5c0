/* Shared between the test main and the helpers; not for tests. */
#pragma once

#include <sys/types.h>

#include <string>

namespace zvtest {

constexpr const char kLogFileName[] = "log";
constexpr const char kPropertyFileName[] = "properties";
/* Written by processes of every user a test switches to. */
constexpr mode_t kSharedFileMode = 0666;
constexpr mode_t kWorkDirMode = 0755;
constexpr int kExecFailedStatus = 127;

void setWorkDir(const std::string &path);

} // namespace zvtest
