/*
 * The authentication texts the removable tests use, and the check that
 * none of them ever reaches a log line: after every test, each file of the
 * working directory (the log the library and the stand-in service write,
 * the service's records) is scanned, and so is the log each time a test
 * clears it; a leak fails the program at its end.
 */
#pragma once

#include <string>
#include <vector>

namespace rmtest {

/* Every authentication text a removable test may pass. */
constexpr const char *kCardAuth = "card-pass-4f7c9e21d0";
constexpr const char *kOtherCardAuth = "other-card-pass-83b1";
const std::vector<std::string> &authTexts();

/* Lines of the file at path that contain one of texts. */
std::vector<std::string> linesContaining(const std::string &path,
                                         const std::vector<std::string> &texts);

} // namespace rmtest
