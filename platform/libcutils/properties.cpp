#include <cutils/properties.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

namespace {

constexpr const char *kPropertyFileEnv = "ZV_PROPERTY_FILE";

struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};

/* Copies at most PROPERTY_VALUE_MAX - 1 characters and a NUL. */
int copyValue(char *value, const char *text, size_t len)
{
    if (len > PROPERTY_VALUE_MAX - 1)
        len = PROPERTY_VALUE_MAX - 1;
    memcpy(value, text, len);
    value[len] = '\0';
    return static_cast<int>(len);
}

/* Copies the value of the last "key=value" line into value; false when the
 * file or the key is missing. */
bool readProperty(const char *key, char *value)
{
    const char *path = getenv(kPropertyFileEnv);
    if (path == nullptr || path[0] == '\0')
        return false;
    std::unique_ptr<FILE, FileCloser> file(fopen(path, "re"));
    if (!file)
        return false;

    size_t keyLen = strlen(key);
    bool found = false;
    char *raw = nullptr;
    size_t capacity = 0;
    ssize_t len;
    while ((len = getline(&raw, &capacity, file.get())) >= 0) {
        if (len > 0 && raw[len - 1] == '\n')
            raw[--len] = '\0';
        if (static_cast<size_t>(len) <= keyLen || raw[0] == '#')
            continue;
        if (strncmp(raw, key, keyLen) != 0 || raw[keyLen] != '=')
            continue;
        copyValue(value, raw + keyLen + 1, static_cast<size_t>(len) - keyLen - 1);
        found = true;
    }
    free(raw);
    return found;
}

} // namespace

int property_get(const char *key, char *value, const char *default_value)
{
    if (value == nullptr)
        return -1;
    /* A name never holds '=': such a key would match inside another line. */
    bool validKey = key != nullptr && key[0] != '\0' && strchr(key, '=') == nullptr;
    if (validKey && readProperty(key, value) && value[0] != '\0')
        return static_cast<int>(strlen(value));
    const char *fallback = default_value != nullptr ? default_value : "";
    return copyValue(value, fallback, strlen(fallback));
}
