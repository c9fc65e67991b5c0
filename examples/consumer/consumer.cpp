/*
 * A program of an integrator's, built against an installed libnamespaces
 * (see README.md beside it): it calls a few exported functions that need no
 * device and checks their answers. Exit status 0 when every answer is right.
 */
#include <libnamespaces.h>

#include <stdio.h>
#include <string.h>

namespace {

int failures = 0;

void report(bool right, const char *what)
{
    printf("%s %s\n", right ? "ok" : "FAILED", what);
    if (!right)
        ++failures;
}

/* PBKDF2-HMAC-SHA256 of "password" with the salt "salt", 2000 iterations,
 * the first 16 bytes. */
const unsigned char kExpectedHash[16] = {0x92, 0x09, 0xa0, 0xc9, 0x02, 0x43, 0xe8, 0x8b,
                                         0x89, 0x48, 0x8f, 0x99, 0xcd, 0x7e, 0xa0, 0x10};

void checkHash()
{
    const char password[] = "password";
    const unsigned char salt[] = {'s', 'a', 'l', 't'};
    unsigned char out[sizeof(kExpectedHash)] = {};
    int result = ecryptfs_hashauthdata(password, static_cast<int>(strlen(password)), salt,
                                       sizeof(salt), out, sizeof(out));
    report(result == 0 && memcmp(out, kExpectedHash, sizeof(out)) == 0,
           "ecryptfs_hashauthdata derives the known key");
}

void checkForcedRoot()
{
    report(forcePkgInRootNamespace("com.android.dialer.extension"),
           "forcePkgInRootNamespace keeps a dialer package out of the spaces");
    report(!forcePkgInRootNamespace("org.example.notes"),
           "forcePkgInRootNamespace lets another package in");
}

void checkSpaceFlags()
{
    int first = -1;
    int second = -1;
    /* 100 is past the last user the platform numbers. */
    int result = get_space_flags(100, &first, &second);
    report(result == -1 && first == 0 && second == 0,
           "get_space_flags refuses user 100 and clears both flags");
}

void checkConstants()
{
    /* The default authentication data is a product setting: only its
     * length is shown. */
    report(DEFAULT_AUTH_DATA != nullptr && strlen(DEFAULT_AUTH_DATA) == 31,
           "DEFAULT_AUTH_DATA has 31 characters");
    report(DESCRIPTION_LENGTH == 16 && SALT_LENGTH == 32,
           "DESCRIPTION_LENGTH is 16 and SALT_LENGTH 32");
}

} // namespace

int main()
{
    checkHash();
    checkForcedRoot();
    checkSpaceFlags();
    checkConstants();
    return failures == 0 ? 0 : 1;
}
