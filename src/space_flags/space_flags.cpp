#include <libnamespaces.h>

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "space_flags/space_flags_log.h"
#include "space_flags/test_hooks.h"
#include "space_flags/user_xml.h"

namespace {

constexpr int kMaxUsers = 100; /* user ids 0 .. 99 */
/* The platform's mark of a space user in the "flags" attribute. */
constexpr uint32_t kSpaceUserFlag = 0x10000000u;

/* Cache entry: bit 31 valid, bit 0 the first and bit 1 the second value. */
constexpr uint32_t kEntryValid = 0x80000000u;
constexpr uint32_t kEntryFirst = 0x1u;
constexpr uint32_t kEntrySecond = 0x2u;

/* Per process, empty at load, never cleared by the library (only tests
 * empty it, resetSpaceFlagsCacheForTesting). Each entry is written once,
 * with its final value, in one store: a reader in another thread sees
 * either nothing (and reads the file itself) or the final entry. */
std::atomic<int32_t> gFlagsCache[kMaxUsers];
static_assert(std::atomic<int32_t>::is_always_lock_free, "one plain 32-bit store per entry");

void setOutValues(uint32_t entry, int *first, int *second)
{
    *first = (entry & kEntryFirst) != 0 ? 1 : 0;
    *second = (entry & kEntrySecond) != 0 ? 1 : 0;
}

} // namespace

void resetSpaceFlagsCacheForTesting()
{
    for (std::atomic<int32_t> &entry : gFlagsCache)
        entry.store(0, std::memory_order_relaxed);
}

int get_space_flags(int userId, int *first, int *second)
{
    if (first == nullptr || second == nullptr) {
        spaceFlagsLogE("Invalid parameter.");
        return -1;
    }
    *first = 0;
    *second = 0;
    if (userId < 0 || userId >= kMaxUsers) {
        spaceFlagsLogE("Invalid uid: %d", userId);
        return -1;
    }
    uint32_t cached = static_cast<uint32_t>(gFlagsCache[userId].load(std::memory_order_relaxed));
    if ((cached & kEntryValid) != 0) {
        setOutValues(cached, first, second);
        return 0;
    }

    char path[USER_XML_PATH_SIZE];
    snprintf(path, sizeof(path), USER_XML_PATH_FORMAT, userId);
    if (access(path, F_OK) != 0)
        return -1;
    long flags = 0;
    if (!readUserXmlFlags(path, &flags))
        return -1;
    /* The mark is tested on the low 32 bits, so negative values count by
     * their two's-complement pattern. */
    uint32_t entry = kEntryValid;
    if ((static_cast<uint32_t>(flags) & kSpaceUserFlag) != 0)
        entry |= kEntryFirst | kEntrySecond;
    gFlagsCache[userId].store(static_cast<int32_t>(entry), std::memory_order_relaxed);
    setOutValues(entry, first, second);
    return 0;
}
