/*
 * Costs of the encrypted storage, each against its floor in the same run:
 *   - ecryptfs_hashauthdata against a bare PKCS5_PBKDF2_HMAC of the same
 *     crypto library;
 *   - the library's derivation against OpenSSL's, timed by a helper
 *     process (both libraries define the same symbols);
 *   - a second mount (payload file present, keys loaded from it) against
 *     the sum of its required parts: the file read, one derivation, the
 *     keyring calls and the two mount calls.
 * The eCryptfs mounts are interposed (the build machine has no eCryptfs):
 * the real mount call is still made, and its ENODEV answered 0.
 *
 * With --trace-mounts it makes a first and a second mount between marker
 * calls and exits, for bench/storage_syscalls.sh to count under strace.
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <zv_sandbox.h>

#include "libnamespaces.h"
#include "settings.h"

namespace {

constexpr int kKeyBytes = 64;
constexpr int kIterations = 2000;
constexpr const char *kAuth = "correct horse battery staple";
constexpr const char *kUser = "41";
constexpr const char *kKeyringName = "u41";
constexpr const char *kMasterKey = "u41_mk";
constexpr const char *kPayloadFile = "/data/system/users/41/.Zenvola/payloads";
const char *const kSignatures[] = {"4100000000000001", "4100000000000002", "4100000000000003",
                                   "4100000000000004"};
const uint32_t kLengthOffsets[ZV_PAYLOAD_SLOTS] = ZV_PAYLOAD_LENGTH_OFFSETS_INIT;
const uint8_t kMask[ZV_PAYLOAD_MAX] = ZV_PAYLOAD_MASK_INIT;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void report(benchmark::State &state, double library, double floor)
{
    double n = static_cast<double>(state.iterations());
    state.counters["library_us"] = library / n * 1e6;
    state.counters["floor_us"] = floor / n * 1e6;
    state.counters["ratio"] = floor > 0 ? library / floor : 0;
}

int mountUser()
{
    return ecryptfs_mount(kUser, "0", kSignatures[0], kSignatures[1], kSignatures[2],
                          kSignatures[3], kAuth);
}

void unlinkKeyring()
{
    for (int i = 0; i < 16; ++i) {
        long keyring = syscall(SYS_request_key, "keyring", kKeyringName, nullptr,
                               KEY_SPEC_USER_KEYRING);
        if (keyring < 1)
            return;
        syscall(SYS_keyctl, KEYCTL_UNLINK, keyring, KEY_SPEC_USER_KEYRING);
    }
}

void BM_HashAuthData(benchmark::State &state)
{
    unsigned char salt[kKeyBytes] = {1, 2, 3};
    unsigned char out[kKeyBytes];
    int length = static_cast<int>(strlen(kAuth));
    double library = 0, floor = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        int rc = ecryptfs_hashauthdata(kAuth, length, salt, kKeyBytes, out, kKeyBytes);
        auto t1 = Clock::now();
        int ok = PKCS5_PBKDF2_HMAC(kAuth, length, salt, kKeyBytes, kIterations, EVP_sha256(),
                                   kKeyBytes, out);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(ok);
        library += seconds(t1 - t0);
        floor += seconds(t2 - t1);
        state.SetIterationTime(seconds(t1 - t0));
    }
    report(state, library, floor);
}
BENCHMARK(BM_HashAuthData)->UseManualTime();

/* OpenSSL's steady-state figure, from the helper process: run before and
 * after the library's own loop, so that both see the same machine. */
std::string gHelper;

bool openSslFigure(double *first, double *mean)
{
    std::string command = gHelper + " 300";
    FILE *helper = popen(command.c_str(), "r");
    if (helper == nullptr)
        return false;
    long long firstNs = 0, meanNs = 0;
    bool ok = fscanf(helper, "%lld %lld", &firstNs, &meanNs) == 2;
    ok = pclose(helper) == 0 && ok;
    *first = static_cast<double>(firstNs) * 1e-9;
    *mean = static_cast<double>(meanNs) * 1e-9;
    return ok && meanNs > 0;
}

void BM_DerivationAgainstOpenSsl(benchmark::State &state)
{
    double first = 0, before = 0, after = 0;
    if (!openSslFigure(&first, &before)) {
        state.SkipWithError("the OpenSSL helper gave no figure");
        return;
    }
    unsigned char salt[kKeyBytes] = {1, 2, 3};
    unsigned char out[kKeyBytes];
    int length = static_cast<int>(strlen(kAuth));
    double library = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        int rc = ecryptfs_hashauthdata(kAuth, length, salt, kKeyBytes, out, kKeyBytes);
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(rc);
        library += seconds(t1 - t0);
        state.SetIterationTime(seconds(t1 - t0));
    }
    if (!openSslFigure(&first, &after)) {
        state.SkipWithError("the OpenSSL helper gave no figure");
        return;
    }
    double n = static_cast<double>(state.iterations());
    report(state, library, (before + after) / 2 * n);
    state.counters["openssl_first_us"] = first * 1e6;
}
BENCHMARK(BM_DerivationAgainstOpenSsl)->UseManualTime();

/* The required parts of a second mount, made directly. */
bool floorSecondMount()
{
    unsigned char file[ZV_PAYLOAD_SLOTS * (4 + ZV_PAYLOAD_MAX)];
    int fd = open(kPayloadFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t size = read(fd, file, sizeof(file));
    close(fd);
    long keyring = syscall(SYS_add_key, "keyring", kKeyringName, nullptr, 0,
                           KEY_SPEC_USER_KEYRING);
    if (size <= 0 || keyring < 0)
        return false;
    size_t offset = 0;
    for (int slot = 0; slot < ZV_PAYLOAD_SLOTS; ++slot) {
        uint32_t stored = 0;
        for (int i = 0; i < 4; ++i)
            stored |= static_cast<uint32_t>(file[offset + i]) << (8 * i);
        uint32_t n = stored - kLengthOffsets[slot];
        offset += 4;
        unsigned char payload[ZV_PAYLOAD_MAX + 8];
        for (uint32_t j = 0; j < n; ++j)
            payload[j] = static_cast<unsigned char>(file[offset + j] + kMask[j]);
        offset += n;
        long key;
        if (slot == 0) {
            unsigned char derived[kKeyBytes];
            PKCS5_PBKDF2_HMAC(kAuth, static_cast<int>(strlen(kAuth)), payload, kKeyBytes,
                              kIterations, EVP_sha256(), kKeyBytes, derived);
            for (int i = 0; i < kKeyBytes; ++i)
                derived[i] ^= payload[i];
            key = syscall(SYS_add_key, "user", kMasterKey, derived, kKeyBytes, keyring);
        } else {
            std::string command = "load " + std::string(reinterpret_cast<char *>(payload), n);
            key = syscall(SYS_add_key, "encrypted", kSignatures[slot - 1], command.c_str(),
                          command.size(), keyring);
        }
        if (key < 0)
            return false;
        syscall(SYS_keyctl, KEYCTL_SETPERM, key, 0x1e1e0000u);
    }
    for (const char *point : {"/data/user/41", "/data/media/41"}) {
        umount2(point, UMOUNT_NOFOLLOW);
        mount(point, point, "ecryptfs", 0, "ecryptfs_sig=4100000000000001");
    }
    return true;
}

void BM_SecondMount(benchmark::State &state)
{
    unlinkKeyring();
    if (mountUser() != 0) {
        state.SkipWithError("the first mount failed");
        return;
    }
    double library = 0, floor = 0;
    for (auto _ : state) {
        unlinkKeyring();
        auto t0 = Clock::now();
        int rc = mountUser();
        auto t1 = Clock::now();
        unlinkKeyring();
        auto t2 = Clock::now();
        bool ok = floorSecondMount();
        auto t3 = Clock::now();
        if (rc != 0 || !ok) {
            state.SkipWithError("a second mount failed");
            break;
        }
        library += seconds(t1 - t0);
        floor += seconds(t3 - t2);
        state.SetIterationTime(seconds(t1 - t0));
    }
    unlinkKeyring();
    report(state, library, floor);
}
BENCHMARK(BM_SecondMount)->UseManualTime();

bool prepareLayout()
{
    for (const char *dir : {"/data/system", "/data/system/users", "/data/user", "/data/media"})
        if (mkdir(dir, 0755) != 0 && errno != EEXIST)
            return false;
    /* Keys added to the user keyring must be possessed: an anonymous
     * session keyring that links it. */
    return syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0 &&
           syscall(SYS_keyctl, KEYCTL_LINK, KEY_SPEC_USER_KEYRING, KEY_SPEC_SESSION_KEYRING) == 0;
}

/* Markers the syscall script splits the trace on. */
void marker(const char *name)
{
    access(name, F_OK);
}

int traceMounts()
{
    unlinkKeyring();
    marker("/zv-trace-first-mount");
    int first = mountUser();
    marker("/zv-trace-second-mount");
    unlinkKeyring();
    marker("/zv-trace-second-mount-begin");
    int second = mountUser();
    marker("/zv-trace-end");
    unlinkKeyring();
    return first == 0 && second == 0 ? 0 : 1;
}

} // namespace

/* eCryptfs mounts: the real call is made (and counted), its ENODEV on this
 * kernel answered 0. */
extern "C" int mount(const char *source, const char *target, const char *type,
                     unsigned long flags, const void *data)
{
    long rc = syscall(SYS_mount, source, target, type, flags, data);
    if (rc != 0 && type != nullptr && strncmp(type, "ecryptfs", 8) == 0 && errno == ENODEV)
        return 0;
    return static_cast<int>(rc);
}

int main(int argc, char **argv)
{
    gHelper = std::string(zv_program_directory()) + "/bench_openssl_pbkdf2_helper";
    if (zv_enter_sandbox() != 0 || !prepareLayout())
        return 1;
    setenv("ZV_LOG_LEVEL", "F", 0);
    if (argc > 1 && strcmp(argv[1], "--trace-mounts") == 0)
        return traceMounts();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
