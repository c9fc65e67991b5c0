/*
 * Cost of the policy lookups once their state is loaded, each row against
 * its floor measured in the same run:
 *   - getSeinfoForApp for a listed package (the caller's label allocation,
 *     the lookup, the freed label and the new "default") against the
 *     caller's allocation plus one lookup_key and one strdup;
 *   - getSeinfoForApp for an unlisted package against one lookup_key;
 *   - get_space_flags from its cache against a plain read of an array entry.
 * The counters lib_ns and floor_ns are per call, ratio is lib_ns / floor_ns.
 * Runs in a private sandbox with real files at the library's paths.
 */
#include <libnamespaces.h>

#include <zv_sandbox.h>
#include <zvutil/zvutil.h>

#include <benchmark/benchmark.h>

#include "ratio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

constexpr const char *kListPath = "/system/etc/security/namespace_exception_list";
constexpr const char *kListedPackage = "com.example.listed";
constexpr const char *kUnlistedPackage = "com.example.unlisted";
constexpr const char *kAppSeinfo = "sel_app";
constexpr const char *kExcepted = "default";
constexpr int kOtherListedPackages = 63;
constexpr int kSpaceUser = 10;
constexpr const char *kSpaceUserXml = "/data/system/users/10.xml";
constexpr int kFloorRounds = 1 << 20;

/* The same names in a table of the utility library, for the floors. */
zv_hash_table *gFloorTable = nullptr;

bool makeParents(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool writeText(const std::string &path, const std::string &content)
{
    if (!makeParents(path))
        return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && ok;
}

std::string listContent()
{
    std::string content = "# packages that keep the default label\n";
    for (int i = 0; i < kOtherListedPackages; ++i)
        content += "com.example.package" + std::to_string(i) + "\n";
    return content + kListedPackage + "\n";
}

bool prepare()
{
    std::string list = listContent();
    if (!writeText(kListPath, list) ||
        !writeText(kSpaceUserXml, "<?xml version='1.0' encoding='utf-8' standalone='yes' ?>\n"
                                  "<user id=\"10\" flags=\"268435456\" />\n"))
        return false;
    gFloorTable = create_hash_table(kOtherListedPackages + 2);
    char *state = nullptr;
    for (char *line = strtok_r(&list[0], "\n", &state); line != nullptr;
         line = strtok_r(nullptr, "\n", &state)) {
        if (line[0] != '#' && !add_key(gFloorTable, line, nullptr, 0))
            return false;
    }
    /* First calls: the list is loaded and the user's entry cached. */
    free(getSeinfoForApp(strdup(kAppSeinfo), kListedPackage));
    int first = 0, second = 0;
    return get_space_flags(kSpaceUser, &first, &second) == 0 && first == 1;
}


void seinfoListed()
{
    char *result = getSeinfoForApp(strdup(kAppSeinfo), kListedPackage);
    benchmark::DoNotOptimize(result);
    free(result);
}

void lookupAndStrdup()
{
    char *seinfo = strdup(kAppSeinfo);
    benchmark::DoNotOptimize(seinfo);
    bool listed = lookup_key(gFloorTable, kListedPackage);
    benchmark::DoNotOptimize(listed);
    free(seinfo);
    char *result = strdup(kExcepted);
    benchmark::DoNotOptimize(result);
    free(result);
}

void BM_SeinfoListedVsLookupStrdup(benchmark::State &state)
{
    for (auto _ : state)
        seinfoListed();
    reportRatio(state, seinfoListed, lookupAndStrdup, kFloorRounds);
}
BENCHMARK(BM_SeinfoListedVsLookupStrdup);

char gSeinfo[] = "sel_app"; /* an unlisted package's label comes back as is */

void seinfoUnlisted()
{
    benchmark::DoNotOptimize(getSeinfoForApp(gSeinfo, kUnlistedPackage));
}

void lookupOnly()
{
    benchmark::DoNotOptimize(lookup_key(gFloorTable, kUnlistedPackage));
}

void BM_SeinfoUnlistedVsLookup(benchmark::State &state)
{
    for (auto _ : state)
        seinfoUnlisted();
    reportRatio(state, seinfoUnlisted, lookupOnly, kFloorRounds);
}
BENCHMARK(BM_SeinfoUnlistedVsLookup);

int32_t gPlainFlags[100] = {};

void spaceFlagsCached()
{
    int first = 0, second = 0;
    benchmark::DoNotOptimize(get_space_flags(kSpaceUser, &first, &second));
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
}

void plainArrayRead()
{
    int user = kSpaceUser;
    benchmark::DoNotOptimize(user);
    int32_t entry = gPlainFlags[user];
    benchmark::DoNotOptimize(entry);
    int first = entry & 1, second = (entry >> 1) & 1;
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
}

void BM_SpaceFlagsCachedVsArrayRead(benchmark::State &state)
{
    for (auto _ : state)
        spaceFlagsCached();
    reportRatio(state, spaceFlagsCached, plainArrayRead, kFloorRounds);
}
BENCHMARK(BM_SpaceFlagsCachedVsArrayRead);

} // namespace

int main(int argc, char **argv)
{
    if (zv_enter_sandbox() != 0)
        return 1;
    setenv("ZV_LOG_LEVEL", "W", 0);
    if (!prepare()) {
        fprintf(stderr, "bench_policy: cannot prepare the list and the user file\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    free_hash_table(gFloorTable);
    return 0;
}
