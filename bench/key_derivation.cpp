/* The cost of unlocking a storage: one PBKDF2-HMAC-SHA256 derivation of
 * 2000 iterations and 64 bytes, done once per mount and once per re-wrap. */
#include <string.h>

#include <benchmark/benchmark.h>

#include "libnamespaces.h"

namespace {

constexpr int kKeyBytes = 64;
constexpr const char *kAuth = "correct horse battery staple";

void BM_HashAuthData(benchmark::State &state)
{
    unsigned char salt[kKeyBytes] = {1, 2, 3};
    unsigned char out[kKeyBytes];
    int length = static_cast<int>(strlen(kAuth));
    for (auto _ : state) {
        int rc = ecryptfs_hashauthdata(kAuth, length, salt, kKeyBytes, out, kKeyBytes);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_HashAuthData);

/* K = R XOR D, as a mount derives the master key from the file's R. */
void BM_MasterKeyDerivation(benchmark::State &state)
{
    unsigned char random[kKeyBytes];
    for (int i = 0; i < kKeyBytes; ++i)
        random[i] = static_cast<unsigned char>(i * 37 + 11);
    unsigned char derived[kKeyBytes];
    unsigned char master[kKeyBytes];
    int length = static_cast<int>(strlen(kAuth));
    for (auto _ : state) {
        if (ecryptfs_hashauthdata(kAuth, length, random, kKeyBytes, derived, kKeyBytes) != 0) {
            state.SkipWithError("derivation failed");
            break;
        }
        for (int i = 0; i < kKeyBytes; ++i)
            master[i] = random[i] ^ derived[i];
        benchmark::DoNotOptimize(master);
    }
}
BENCHMARK(BM_MasterKeyDerivation);

} // namespace

BENCHMARK_MAIN();
