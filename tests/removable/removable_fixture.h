/*
 * The fixture of the removable storage tests: a fresh /data of its own for
 * each test (a ramfs, so that the card is worked on, or a tmpfs), the card
 * and its internal path as real directories on it, and the system
 * properties that name them. Everything lives in the test's sandbox.
 */
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "library_fixture.h"

namespace rmtest {

constexpr const char *kCardPath = "/data/card";
constexpr const char *kInternalCardPath = "/data/card_internal";
constexpr const char *kSerial = "ZV0SERIAL42";
constexpr const char *kDefaultSerial = "fefefefe";
constexpr const char *kStorageTag = "eCryptfs";
constexpr const char *kRemovableTag = "eCryptfsRemovable";
constexpr uid_t kSystemId = 1000;

enum class DataKind { Ramfs, Tmpfs };

/* "<card>/_zv_<serial>_<user>". */
std::string cardDir(const std::string &card, const std::string &user,
                    const std::string &serial = kSerial);

bool exists(const std::string &path);
bool isLink(const std::string &path);
struct stat lstatOf(const std::string &path);
void makeDir(const std::string &path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);
void writeText(const std::string &path, const std::string &text, mode_t mode = 0644);
std::string readText(const std::string &path);
/* Whether something is mounted exactly at path (mountinfo of this process). */
bool isMountPoint(const std::string &path);

class RemovableTest : public zvtest::LibraryTest {
protected:
    void SetUp() override;
    void TearDown() override;
    /* A fresh /data of this kind (the first one is made by SetUp). */
    void freshData(DataKind kind);
    /* The card properties and directories: card path, internal card path
     * (may be empty), serial number (empty: unset). */
    void useCard(const std::string &card = kCardPath,
                 const std::string &internal = kInternalCardPath,
                 const std::string &serial = kSerial);
    /* /data/system/users/<user> as the device prepares it. */
    void prepareUserSystemDir(const std::string &user);
};

} // namespace rmtest
