/*
 * Cost of the card operations, each row against its floor measured in the
 * same run:
 *   - wipe_removable_user_dir of a tree of 10,000 files (100 directories of
 *     100 files) against `rm -rf` of the same tree, run as its own process;
 *   - deriveKeySignature against one bare EVP_Digest (SHA-256) of the same
 *     bytes.
 * Each round builds the tree afresh (not timed) for each side. The counters
 * lib and floor are per call (ms for the wipe, ns for the signature),
 * ratio is lib / floor. Runs in a private sandbox: the card is a directory
 * of the sandbox's own /data.
 */
#include <libnamespaces.h>

#include <zv_sandbox.h>

#include <benchmark/benchmark.h>

#include "ratio.h"

#include <openssl/evp.h>

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ecryptfs_removable/removable_internal.h"
#include "settings.h"

extern char **environ;

namespace {

constexpr const char *kCard = "/data/card";
constexpr const char *kUser = "10";
constexpr const char *kRoot = "/data/card/_zv_BENCH_10";
constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;
constexpr int kSignatureRounds = 1 << 18;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool buildTree()
{
    if (mkdir(kRoot, 0771) != 0)
        return false;
    std::string dir;
    for (int d = 0; d < kDirectories; ++d) {
        dir = std::string(kRoot) + "/d" + std::to_string(d);
        if (mkdir(dir.c_str(), 0755) != 0)
            return false;
        for (int f = 0; f < kFilesPerDirectory; ++f) {
            int fd = open((dir + "/f" + std::to_string(f)).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
                return false;
            close(fd);
        }
    }
    return true;
}

bool rmRf()
{
    const char *argv[] = {"rm", "-rf", kRoot, nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool gone()
{
    struct stat st;
    return lstat(kRoot, &st) != 0 && errno == ENOENT;
}

void BM_WipeVsRmRf(benchmark::State &state)
{
    double lib = 0, floor = 0;
    int rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!buildTree()) {
            state.SkipWithError("cannot build the tree");
            break;
        }
        state.ResumeTiming();
        Clock::time_point start = Clock::now();
        int rc = wipe_removable_user_dir(kUser);
        lib += msSince(start);
        state.PauseTiming();
        if (rc != 0 || !gone() || !buildTree()) {
            state.SkipWithError("the wipe left the tree");
            break;
        }
        start = Clock::now();
        bool removed = rmRf();
        floor += msSince(start);
        if (!removed || !gone()) {
            state.SkipWithError("rm -rf failed");
            break;
        }
        ++rounds;
        state.ResumeTiming();
    }
    if (rounds > 0) {
        state.counters["lib_ms"] = lib / rounds;
        state.counters["floor_ms"] = floor / rounds;
        state.counters["ratio"] = lib / floor;
    }
}
BENCHMARK(BM_WipeVsRmRf)->Unit(benchmark::kMillisecond)->Iterations(30);

const unsigned char kConstant[ZV_SIGNATURE_CONSTANT_LENGTH] = ZV_FEKEK_SIGNATURE_CONSTANT_INIT;
unsigned char gSalt[REMOVABLE_SALT_BYTES];

void derive()
{
    char out[REMOVABLE_SIGNATURE_SIZE];
    deriveKeySignature("fekek", kConstant, 10, gSalt, sizeof(gSalt), out);
    benchmark::DoNotOptimize(out);
}

/* The same bytes, already in one buffer, hashed once. */
std::string gInput;

void bareDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(gInput.data(), gInput.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
}

void BM_SignatureVsBareSha256(benchmark::State &state)
{
    for (auto _ : state)
        derive();
    reportRatio(state, derive, bareDigest, kSignatureRounds, 1);
}
BENCHMARK(BM_SignatureVsBareSha256);

bool prepare()
{
    for (size_t i = 0; i < sizeof(gSalt); ++i)
        gSalt[i] = static_cast<unsigned char>(i * 13 + 1);
    gInput.assign(reinterpret_cast<const char *>(kConstant), sizeof(kConstant));
    gInput += "fekek10";
    gInput.append(reinterpret_cast<const char *>(gSalt), sizeof(gSalt));
    gInput.append(reinterpret_cast<const char *>(kConstant), sizeof(kConstant));
    FILE *properties = fopen("/data/bench-properties", "we");
    if (properties == nullptr)
        return false;
    fprintf(properties, "sys.sdcard.path=%s\nro.serialno=BENCH\n", kCard);
    fclose(properties);
    setenv("ZV_PROPERTY_FILE", "/data/bench-properties", 1);
    return mkdir(kCard, 0775) == 0 || errno == EEXIST;
}

} // namespace

int main(int argc, char **argv)
{
    if (zv_enter_sandbox() != 0)
        return 1;
    /* The wipe's "attempting to remove" line goes nowhere. */
    setenv("ZV_LOG_FILE", "/dev/null", 1);
    if (!prepare()) {
        fprintf(stderr, "bench_removable: cannot prepare the card: %s\n", strerror(errno));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
