#include <zvutil/zvutil.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Chained buckets, a power of two of them, doubled when the entries exceed
 * three quarters of the buckets. Each entry holds its own copy of the key. */
struct zv_hash_entry {
    zv_hash_entry *next;
    uint64_t hash;
    char key[];
};

struct zv_hash_table {
    zv_hash_entry **buckets;
    size_t bucketCount; /* a power of two */
    size_t entryCount;
};

namespace {

constexpr size_t kMinBuckets = 16;
constexpr size_t kMaxBuckets = size_t{1} << 28;
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t hashKey(const char *key)
{
    uint64_t hash = kFnvOffset;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p != '\0'; ++p) {
        hash ^= *p;
        hash *= kFnvPrime;
    }
    return hash;
}

bool overloaded(size_t entries, size_t buckets)
{
    return entries > buckets / 4 * 3;
}

size_t bucketsFor(unsigned int expectedEntries)
{
    size_t buckets = kMinBuckets;
    while (buckets < kMaxBuckets && overloaded(expectedEntries, buckets))
        buckets *= 2;
    return buckets;
}

zv_hash_entry *findEntry(const zv_hash_table *table, const char *key, uint64_t hash)
{
    for (zv_hash_entry *e = table->buckets[hash & (table->bucketCount - 1)]; e != nullptr;
         e = e->next) {
        if (e->hash == hash && strcmp(e->key, key) == 0)
            return e;
    }
    return nullptr;
}

/* A failed growth keeps the old buckets: the table stays correct, only its
 * chains get longer. */
void grow(zv_hash_table *table)
{
    if (table->bucketCount >= kMaxBuckets)
        return;
    size_t count = table->bucketCount * 2;
    zv_hash_entry **buckets = static_cast<zv_hash_entry **>(calloc(count, sizeof(*buckets)));
    if (buckets == nullptr)
        return;
    for (size_t i = 0; i < table->bucketCount; ++i) {
        zv_hash_entry *e = table->buckets[i];
        while (e != nullptr) {
            zv_hash_entry *next = e->next;
            size_t slot = e->hash & (count - 1);
            e->next = buckets[slot];
            buckets[slot] = e;
            e = next;
        }
    }
    free(table->buckets);
    table->buckets = buckets;
    table->bucketCount = count;
}

} // namespace

zv_hash_table *create_hash_table(unsigned int expectedEntries)
{
    zv_hash_table *table = static_cast<zv_hash_table *>(calloc(1, sizeof(*table)));
    if (table == nullptr)
        return nullptr;
    table->bucketCount = bucketsFor(expectedEntries);
    table->buckets = static_cast<zv_hash_entry **>(calloc(table->bucketCount, sizeof(zv_hash_entry *)));
    if (table->buckets == nullptr) {
        free(table);
        return nullptr;
    }
    return table;
}

bool add_key(zv_hash_table *table, const char *key, void *value, int valueLength)
{
    if (table == nullptr || key == nullptr || value != nullptr || valueLength != 0)
        return false;
    uint64_t hash = hashKey(key);
    if (findEntry(table, key, hash) != nullptr)
        return true;

    size_t keyLen = strlen(key);
    zv_hash_entry *entry = static_cast<zv_hash_entry *>(malloc(sizeof(zv_hash_entry) + keyLen + 1));
    if (entry == nullptr)
        return false;
    entry->hash = hash;
    memcpy(entry->key, key, keyLen + 1);
    if (overloaded(table->entryCount + 1, table->bucketCount))
        grow(table);
    size_t slot = hash & (table->bucketCount - 1);
    entry->next = table->buckets[slot];
    table->buckets[slot] = entry;
    table->entryCount++;
    return true;
}

bool lookup_key(zv_hash_table *table, const char *key)
{
    if (table == nullptr || key == nullptr)
        return false;
    return findEntry(table, key, hashKey(key)) != nullptr;
}

void free_hash_table(zv_hash_table *table)
{
    if (table == nullptr)
        return;
    for (size_t i = 0; i < table->bucketCount; ++i) {
        zv_hash_entry *e = table->buckets[i];
        while (e != nullptr) {
            zv_hash_entry *next = e->next;
            free(e);
            e = next;
        }
    }
    free(table->buckets);
    free(table);
}
