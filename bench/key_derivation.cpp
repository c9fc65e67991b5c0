/*
 * The cost of unlocking a storage: the master key K = R XOR D, with D one
 * PBKDF2-HMAC-SHA256 derivation of 2000 iterations and 64 bytes, done once
 * per mount and once per re-wrap. The row, against its floor measured in
 * the same run:
 *   - ecryptfs_derive_master_key from the file's R against a bare
 *     PKCS5_PBKDF2_HMAC of the same inputs plus the XOR.
 * The counters lib_ns and floor_ns are per call, ratio is lib_ns / floor_ns.
 * ecryptfs_hashauthdata alone against its floor is a row of bench_storage.
 *
 * The derivation is internal to the library, so this program links its
 * static copy.
 */
#include "ecryptfs/ecryptfs_internal.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "ratio.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kKeyBytes = static_cast<int>(ECRYPTFS_KEY_BYTES);
constexpr const char *kAuth = "correct horse battery staple";
/* About a millisecond a derivation: a few blocks of each side. */
constexpr int kRounds = 128;

unsigned char gRandom[kKeyBytes];

void libraryMasterKey()
{
    unsigned char master[kKeyBytes];
    if (ecryptfs_derive_master_key(kAuth, gRandom, master) != 0)
        abort();
    benchmark::DoNotOptimize(master);
}

void pbkdf2AndXor()
{
    unsigned char derived[kKeyBytes];
    unsigned char master[kKeyBytes];
    if (PKCS5_PBKDF2_HMAC(kAuth, static_cast<int>(strlen(kAuth)), gRandom, kKeyBytes,
                          ECRYPTFS_PBKDF2_ITERATIONS, EVP_sha256(), kKeyBytes, derived) != 1)
        abort();
    for (int i = 0; i < kKeyBytes; ++i)
        master[i] = gRandom[i] ^ derived[i];
    benchmark::DoNotOptimize(master);
}

void BM_MasterKeyDerivationVsPbkdf2Xor(benchmark::State &state)
{
    for (auto _ : state)
        libraryMasterKey();
    reportRatio(state, libraryMasterKey, pbkdf2AndXor, kRounds);
}
BENCHMARK(BM_MasterKeyDerivationVsPbkdf2Xor);

} // namespace

int main(int argc, char **argv)
{
    for (int i = 0; i < kKeyBytes; ++i)
        gRandom[i] = static_cast<unsigned char>(i * 37 + 11);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
