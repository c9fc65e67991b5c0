/*
 * The payload loader on arbitrary file contents: each input is written as a
 * payload file and loaded with the real loader into a keyring of this
 * process, so that the record parsing, the derivation and the kernel calls
 * all see what a corrupt, truncated or oversized file gives them.
 *
 * Seeds: fuzz/corpus/payload_loader (make_payload_corpus.py makes them with
 * the same names and credential as below).
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>


#include "ecryptfs/ecryptfs_internal.h"

namespace {

constexpr const char *kAuth = "fuzz-auth";
constexpr const char *kKeyringName = "uzvfuzz";
const char *const kDescriptions[ECRYPTFS_KEY_SLOTS] = {
    "uzvfuzz_mk", "f0f0f0f0f0f0f0f1", "f0f0f0f0f0f0f0f2", "f0f0f0f0f0f0f0f3", "f0f0f0f0f0f0f0f4"};

key_serial_t gKeyring = -1;
std::string gDirectory;
std::string gPath;

void cleanUp()
{
    if (gKeyring > 0)
        syscall(SYS_keyctl, KEYCTL_UNLINK, gKeyring, KEY_SPEC_PROCESS_KEYRING);
    if (!gPath.empty())
        unlink(gPath.c_str());
    if (!gDirectory.empty())
        rmdir(gDirectory.c_str());
}

/* A new keyring for every input, as a mount makes one: an encrypted key
 * that is already there would refuse the next "load". The process keyring
 * is always possessed and goes with the process. */
key_serial_t freshKeyring()
{
    gKeyring = ecryptfs_add_key(ECRYPTFS_KEY_TYPE_KEYRING, kKeyringName, nullptr, 0,
                                KEY_SPEC_PROCESS_KEYRING);
    return gKeyring;
}

bool writeInput(const uint8_t *data, size_t size)
{
    int fd = open(gPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = ecryptfs_write_all(fd, data, size);
    close(fd);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char directory[] = "/tmp/payload_loader_fuzzer.XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    gDirectory = directory;
    gPath = gDirectory + "/payloads";
    if (freshKeyring() < 0)
        fprintf(stderr, "no keyring (%s): the kernel calls will fail\n", strerror(errno));
    atexit(cleanUp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!writeInput(data, size))
        return 0;
    freshKeyring();
    ecryptfs_loadkeys(gPath.c_str(), gKeyring, kDescriptions, kAuth);
    return 0;
}
