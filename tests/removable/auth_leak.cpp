#include "auth_leak.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <libnamespaces.h>

#include "storage_fixture.h"
#include "zv_test_support.h"

namespace rmtest {
namespace {

std::vector<std::string> gLeaks;

std::vector<std::string> filesOf(const std::string &dir)
{
    std::vector<std::string> files;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return files;
    while (dirent *entry = readdir(d)) {
        std::string path = dir + "/" + entry->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(path);
    }
    closedir(d);
    return files;
}

std::string currentTest()
{
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    return test == nullptr ? "(between tests)"
                           : std::string(test->test_suite_name()) + "." + test->name();
}

void scan(const std::string &file)
{
    for (const std::string &line : linesContaining(file, authTexts()))
        gLeaks.push_back(currentTest() + ": " + file + ": " + line);
}

void scanWorkDir()
{
    for (const std::string &file : filesOf(zvtest::workDir()))
        scan(file);
}

/* After each test: everything it left in the working directory. */
class AuthLeakListener : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &) override { scanWorkDir(); }
};

class AuthLeakEnvironment : public testing::Environment {
    void TearDown() override
    {
        for (const std::string &leak : gLeaks)
            ADD_FAILURE() << "authentication data in a log: " << leak;
    }
};

bool installed()
{
    testing::UnitTest::GetInstance()->listeners().Append(new AuthLeakListener);
    testing::AddGlobalTestEnvironment(new AuthLeakEnvironment);
    return true;
}

const bool gInstalled = installed();

} // namespace

const std::vector<std::string> &authTexts()
{
    static const std::vector<std::string> texts = {kCardAuth, kOtherCardAuth, ecrtest::kAuth,
                                                   ecrtest::kOtherAuth, DEFAULT_AUTH_DATA};
    return texts;
}

std::vector<std::string> linesContaining(const std::string &path,
                                         const std::vector<std::string> &texts)
{
    std::vector<std::string> found;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        for (const std::string &text : texts)
            if (line.find(text) != std::string::npos)
                found.push_back(line);
    return found;
}

} // namespace rmtest

/* A test clears the log (by truncating it) between the steps of a test
 * too: what it held is scanned first. */
extern "C" int truncate(const char *path, off_t length)
{
    rmtest::scan(path);
    using Truncate = int (*)(const char *, off_t);
    static Truncate real = reinterpret_cast<Truncate>(dlsym(RTLD_NEXT, "truncate"));
    return real(path, length);
}
