/*
 * zv-storage-demo: a user's encrypted storage on the real kernel, shown step
 * by step. Runs inside the test virtual machine (scripts/vm/run-vm-demo.sh),
 * whose kernel has eCryptfs; it mounts over /data and refuses to run
 * anywhere else. The passwords are random and never printed.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libnamespaces.h"

namespace {

constexpr const char *kGuestVariable = "ZV_VM_GUEST";
constexpr const char *kUser = "10";
constexpr const char *kAuthid = "0";
constexpr const char *kUserDir = "/data/user/10";
constexpr const char *kMediaDir = "/data/media/10";
constexpr const char *kSystemUserDir = "/data/system/users/10";
constexpr const char *kPayloadFile = "/data/system/users/10/.Zenvola/payloads";
constexpr const char *kKeyring = "u10";
constexpr const char *kFileName = "diary.txt";
constexpr const char *kPlainText =
    "Dear diary: the quarterly numbers are in the blue folder. Do not tell anyone.\n";

/* Key descriptions: 16 hexadecimal characters each. */
constexpr const char *kSig = "0123456789abcdef";
constexpr const char *kFnekSig = "fedcba9876543210";
constexpr const char *kMediaSig = "00112233445566aa";
constexpr const char *kMediaFnekSig = "a0b1c2d3e4f50617";

constexpr uid_t kSystemUid = 1000;
constexpr uid_t kMediaRwUid = 1023;
constexpr size_t kPasswordBytes = 16;
/* eCryptfs keeps its metadata in the first 8192 bytes of each lower file. */
constexpr off_t kEncryptedDataOffset = 8192;
constexpr size_t kDumpBytes = 48;
constexpr size_t kHexPerLine = 16;
constexpr const char *kEncryptedNamePrefix = "ECRYPTFS_FNEK_ENCRYPTED.";

std::string randomPassword()
{
    unsigned char raw[kPasswordBytes];
    if (RAND_bytes(raw, sizeof raw) != 1)
        abort();
    std::string out;
    char hex[3];
    for (unsigned char b : raw) {
        snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    OPENSSL_cleanse(raw, sizeof raw);
    return out;
}

void wipe(std::string &secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(&secret[0], secret.size());
}

bool readAll(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream data;
    data << in.rdbuf();
    *out = data.str();
    return true;
}

bool writeAll(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    out.close();
    return out.good();
}

std::string mountType(const char *path)
{
    std::ifstream in("/proc/mounts");
    std::string source, target, type, rest, found;
    while (in >> source >> target >> type && std::getline(in, rest)) {
        if (target == path)
            found = type;
    }
    return found;
}

bool keyringLinked()
{
    return syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_USER_KEYRING, "keyring", kKeyring, 0L) > 0;
}

void unlinkKeyring()
{
    long serial = syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_USER_KEYRING, "keyring", kKeyring, 0L);
    if (serial > 0)
        syscall(SYS_keyctl, KEYCTL_UNLINK, serial, (long)KEY_SPEC_USER_KEYRING);
}

bool prepareDir(const char *path, mode_t mode, uid_t uid)
{
    if (mkdir(path, mode) != 0 && errno != EEXIST)
        return false;
    return chown(path, uid, uid) == 0 && chmod(path, mode) == 0;
}

/* What the device's system has in place before it asks for a user's storage. */
bool prepareDevice()
{
    return prepareDir("/data/system", 0775, kSystemUid) &&
           prepareDir("/data/system/users", 0700, kSystemUid) &&
           prepareDir(kSystemUserDir, 0700, kSystemUid) &&
           prepareDir("/data/user", 0711, kSystemUid) &&
           prepareDir("/data/media", 0770, kMediaRwUid);
}

int mountStorage(const std::string &password)
{
    return ecryptfs_mount(kUser, kAuthid, kSig, kFnekSig, kMediaSig, kMediaFnekSig,
                          password.c_str());
}

std::string firstLine(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

void hexDump(const std::string &bytes, off_t offset, size_t count)
{
    size_t start = static_cast<size_t>(offset) < bytes.size() ? static_cast<size_t>(offset) : 0;
    size_t end = std::min(bytes.size(), start + count);
    for (size_t line = start; line < end; line += kHexPerLine) {
        printf("      %08zx ", line);
        for (size_t i = line; i < line + kHexPerLine && i < end; ++i)
            printf(" %02x", static_cast<unsigned char>(bytes[i]));
        printf("\n");
    }
}

struct LowerEntry {
    std::string name;
    std::string bytes;
};

std::vector<LowerEntry> lowerEntries(const char *dir)
{
    std::vector<LowerEntry> entries;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return entries;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        LowerEntry entry{name, ""};
        readAll(std::string(dir) + "/" + name, &entry.bytes);
        entries.push_back(entry);
    }
    closedir(d);
    return entries;
}

/* The library's log lines written since offset, never one holding a secret. */
void showLibraryLog(long offset, const std::vector<std::string> &secrets)
{
    const char *path = getenv("ZV_LOG_FILE");
    std::string log;
    if (path == nullptr || !readAll(path, &log) || static_cast<size_t>(offset) > log.size())
        return;
    std::istringstream lines(log.substr(static_cast<size_t>(offset)));
    std::string line;
    while (std::getline(lines, line)) {
        bool secret = false;
        for (const std::string &s : secrets)
            secret = secret || line.find(s) != std::string::npos;
        printf("      log: %s\n", secret ? "[withheld: holds a password]" : line.c_str());
    }
}

long logSize()
{
    const char *path = getenv("ZV_LOG_FILE");
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

int fail(const char *what)
{
    printf("ZV-DEMO: FAILED: %s\n", what);
    unlinkKeyring();
    return 1;
}

int runDemo(const std::string &password, const std::string &wrongPassword)
{
    struct utsname uts;
    uname(&uts);
    printf("== Encrypted user storage, real eCryptfs on kernel %s ==\n", uts.release);
    printf("user %s; password: %zu random hex characters (never shown)\n", kUser, password.size());
    if (!prepareDevice())
        return fail("cannot prepare /data as the device has it");

    int rc = mountStorage(password);
    printf("\n[1] ecryptfs_mount(user %s, authid %s, password) = %d\n", kUser, kAuthid, rc);
    if (rc != 0)
        return fail("first mount");
    printf("    %s: %s, %s: %s, keyring %s linked: %s\n", kUserDir, mountType(kUserDir).c_str(),
           kMediaDir, mountType(kMediaDir).c_str(), kKeyring, keyringLinked() ? "yes" : "no");
    struct stat st;
    if (stat(kPayloadFile, &st) == 0)
        printf("    key store %s: %lld bytes, mode %04o, owner %u:%u (wrapped keys only)\n",
               kPayloadFile, static_cast<long long>(st.st_size), st.st_mode & 07777, st.st_uid,
               st.st_gid);

    std::string file = std::string(kUserDir) + "/" + kFileName;
    std::string back;
    if (!writeAll(file, kPlainText) || !readAll(file, &back) || back != kPlainText)
        return fail("write and read back through the mount");
    printf("\n[2] wrote %s (%zu bytes); it reads back in plain:\n", file.c_str(), back.size());
    printf("      \"%s\"\n", firstLine(back).c_str());

    rc = ecryptfs_unmount(kUser);
    printf("\n[3] ecryptfs_unmount(%s) = %d; still mounted: %s; keyring linked: %s\n", kUser, rc,
           mountType(kUserDir).empty() ? "no" : "yes", keyringLinked() ? "yes" : "no");
    if (rc != 0 || !mountType(kUserDir).empty())
        return fail("unmount");

    auto entries = lowerEntries(kUserDir);
    printf("\n[4] what %s holds on disk now:\n", kUserDir);
    bool plainFound = false, namesEncrypted = !entries.empty();
    for (const LowerEntry &e : entries) {
        printf("      %s  (%zu bytes)\n", e.name.c_str(), e.bytes.size());
        plainFound = plainFound || e.bytes.find(firstLine(kPlainText)) != std::string::npos ||
                     e.name.find(kFileName) != std::string::npos;
        namesEncrypted = namesEncrypted && e.name.rfind(kEncryptedNamePrefix, 0) == 0;
    }
    if (!entries.empty()) {
        printf("    its first encrypted data bytes (offset %lld):\n",
               static_cast<long long>(kEncryptedDataOffset));
        hexDump(entries[0].bytes, kEncryptedDataOffset, kDumpBytes);
    }
    printf("    names encrypted: %s; plain text or name \"%s\" in any lower file: %s\n",
           namesEncrypted ? "yes" : "no", kFileName, plainFound ? "FOUND" : "no");
    if (plainFound || !namesEncrypted)
        return fail("plaintext visible below the mount");

    long logStart = logSize();
    rc = mountStorage(wrongPassword);
    printf("\n[5] ecryptfs_mount with a wrong password = %d (refused: keys not loaded); mounted: %s\n",
           rc, mountType(kUserDir).empty() ? "no" : "yes");
    showLibraryLog(logStart, {password, wrongPassword});
    if (rc != -210 || !mountType(kUserDir).empty())
        return fail("the wrong password was not refused");
    unlinkKeyring();

    rc = mountStorage(password);
    printf("\n[6] ecryptfs_mount with the right password = %d\n", rc);
    if (rc != 0 || !readAll(file, &back) || back != kPlainText)
        return fail("remount with the right password");
    printf("    %s reads back: \"%s\"\n", file.c_str(), firstLine(back).c_str());

    rc = ecryptfs_unmount(kUser);
    printf("\n[7] ecryptfs_unmount(%s) = %d\n", kUser, rc);
    if (rc != 0)
        return fail("final unmount");
    printf("\nZV-DEMO: storage demo passed\n");
    return 0;
}

} // namespace

int main()
{
    const char *guest = getenv(kGuestVariable);
    if (guest == nullptr || strcmp(guest, "1") != 0) {
        fprintf(stderr, "zv-storage-demo runs only inside the test virtual machine "
                        "(scripts/vm/run-vm-demo.sh BUILD_DIR)\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string password = randomPassword();
    std::string wrongPassword = randomPassword();
    int rc = runDemo(password, wrongPassword);
    wipe(password);
    wipe(wrongPassword);
    return rc;
}
