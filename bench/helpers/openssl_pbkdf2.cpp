/*
 * OpenSSL's figure for the storage benchmark: the same derivation (PBKDF2-
 * HMAC-SHA256, 2000 iterations, 64-byte salt and output) timed in a process
 * of its own, since OpenSSL and the library's crypto define the same
 * symbols. Prints "first_ns mean_ns": the first derivation (with OpenSSL's
 * one-time set-up) and the mean of the following ones.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/evp.h>

namespace {

constexpr int kKeyBytes = 64;
constexpr int kIterations = 2000;
constexpr const char *kAuth = "correct horse battery staple";

long long nowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

bool derive(unsigned char *out)
{
    unsigned char salt[kKeyBytes] = {1, 2, 3};
    return PKCS5_PBKDF2_HMAC(kAuth, static_cast<int>(strlen(kAuth)), salt, kKeyBytes,
                             kIterations, EVP_sha256(), kKeyBytes, out) == 1;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 200;
    if (rounds < 1)
        rounds = 1;
    unsigned char out[kKeyBytes];
    long long start = nowNs();
    if (!derive(out))
        return 1;
    long long first = nowNs() - start;
    start = nowNs();
    for (int i = 0; i < rounds; ++i) {
        if (!derive(out))
            return 1;
    }
    long long mean = (nowNs() - start) / rounds;
    printf("%lld %lld\n", first, mean);
    return 0;
}
