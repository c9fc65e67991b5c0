/*
 * User 10 stops, as the platform stops a user: its apps end, its space is
 * torn down (free_namespace) and its storage locked (ecryptfs_unmount).
 * Afterwards no mount table, the root namespace's nor a space's, holds its
 * storage; what is left below the mount points is ciphertext under
 * encrypted names; its keyring is gone from the kernel; user 11's apps and
 * storage go on as before.
 */
#include "day.h"

#include <dirent.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libnamespaces.h>

namespace zvday {
namespace {

constexpr int kKeyringGoneMs = 5000;
constexpr const char kEncryptedNamePrefix[] = "ECRYPTFS_FNEK_ENCRYPTED.";
/* eCryptfs's header: the file size (8 bytes), then two words whose XOR is
 * this marker, in the first extent of every lower file. */
constexpr uint32_t kEcryptfsMarker = 0x3c81b7f5;
constexpr size_t kEcryptfsHeaderBytes = 8192;
constexpr size_t kShownBytes = 32;

std::vector<std::string> entriesOf(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(d);
    return names;
}

uint32_t bigEndianWord(const std::string &bytes, size_t at)
{
    uint32_t word = 0;
    for (size_t i = at; i < at + 4; ++i)
        word = (word << 8) | static_cast<unsigned char>(bytes[i]);
    return word;
}

/* Every file below dir (the lower directory of an eCryptfs mount that is
 * no longer there): encrypted names, eCryptfs headers, none of the texts. */
void checkLowerTree(Step &step, const std::string &dir, const std::vector<std::string> &texts,
                    int *files)
{
    for (const std::string &name : entriesOf(dir)) {
        std::string path = dir + "/" + name;
        check(step, name.compare(0, strlen(kEncryptedNamePrefix), kEncryptedNamePrefix) == 0,
              "lower name " + path.substr(0, 60) + "... is encrypted");
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            checkLowerTree(step, path, texts, files);
            continue;
        }
        ++*files;
        std::string bytes;
        bool read = readFile(path, &bytes);
        bool header = read && bytes.size() >= kEcryptfsHeaderBytes &&
                      (bigEndianWord(bytes, 8) ^ bigEndianWord(bytes, 12)) == kEcryptfsMarker;
        bool plain = false;
        for (const std::string &text : texts)
            plain = plain || bytes.find(text) != std::string::npos;
        check(step, header && !plain,
              "lower file " + name.substr(0, 40) + "... (" + std::to_string(bytes.size()) +
                  " bytes) has an eCryptfs header and no plain text");
        if (*files == 1) {
            note(step, "lower " + path.substr(0, 72) + "...:");
            for (const std::string &line :
                 hexLines(bytes.substr(kEcryptfsHeaderBytes), kShownBytes))
                note(step, "  +8192 " + line);
        }
    }
}

bool keyringGoneWithin(const std::string &name, int timeoutMs)
{
    long long deadline = nowMs() + timeoutMs;
    for (;;) {
        bool listed = false;
        for (const std::string &description : keyDescriptions())
            listed = listed || description == name;
        if (!listed)
            return true;
        if (nowMs() >= deadline)
            return false;
        usleep(10000);
    }
}

} // namespace

void stopUserStep(Day &day, Step &step)
{
    for (App &app : day.apps) {
        if (!app.running || app.uid / 100000 != 10)
            continue;
        std::string ended;
        check(step, stopApp(day, app, &ended) && ended.find("signal=15") != std::string::npos,
              app.label + " ended on SIGTERM: " + ended);
    }
    pid_t init10 = spaceInit(10);
    check(step, free_namespace(10), "free_namespace(10)");
    check(step, goneWithin(init10, kInitGoneMs),
          "space 10's init " + std::to_string(init10) + " is gone");
    check(step, spaceInit(10) == 0, "space 10's slot is free");
    int rc = ecryptfs_unmount("10");
    check(step, rc == 0, "ecryptfs_unmount(10): " + std::to_string(rc));
    checkStorageGone(step, 10);

    int files = 0;
    std::vector<std::string> texts = {noteText(10), "media-of-user-10", kNotesPackage, kNoteName};
    std::vector<std::string> names = entriesOf("/data/user/10");
    check(step, !names.empty(),
          "/data/user/10 holds the app's directory, under its encrypted name");
    for (const std::string &name : names)
        note(step, "/data/user/10/" + name.substr(0, 64) + "...");
    checkLowerTree(step, "/data/user/10", texts, &files);
    checkLowerTree(step, "/data/media/10", texts, &files);
    check(step, files >= 2, std::to_string(files) + " lower files examined (note and media file)");
    check(step, keyringGoneWithin("u10", kKeyringGoneMs), "keyring u10 left /proc/keys");

    /* User 11: its app still in its space, its storage still mounted. */
    pid_t init11 = spaceInit(11);
    for (App &app : day.apps) {
        if (!app.running || app.uid / 100000 != 11)
            continue;
        check(step, alive(app.pid) && nsInode(app.pid, "mnt") == nsInode(init11, "mnt"),
              app.label + " still runs in space 11");
    }
    check(step,
          mountAt(mountsOf(0), "/data/user/11", "ecryptfs") &&
              mountAt(mountsOf(init11), "/data/user/11", "ecryptfs"),
          "/data/user/11 still mounted in the root namespace and in space 11");
    bool keyring11 = false;
    for (const std::string &description : keyDescriptions("keyring"))
        keyring11 = keyring11 || description == "u11";
    check(step, keyring11, "keyring u11 still in /proc/keys");
    App &again = startApp(day, "notes app of user 11 again", appUid(11), kSeinfo, kNotesPackage,
                          "--read " + notePath(11));
    checkAppInSpace(step, again, 11, noteText(11));
    showSpaces(day, step);
    std::map<int, std::string> listed = spacesListed(day);
    check(step, listed.count(10) == 0 && listed[11] == "live", "zv-spaces lists space 11 alone");
}

} // namespace zvday
