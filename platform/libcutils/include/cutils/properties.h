/*
 * Host stand-in for the device's system properties.
 *
 * Properties are read from the file named by ZV_PROPERTY_FILE: one
 * "name=value" per line; blank lines and lines starting with '#' are
 * skipped; the last line for a name wins. Nothing is trimmed: the name is
 * everything before the first '=', the value everything after it up to the
 * line's end. The file is read again on every call; no file (or no
 * ZV_PROPERTY_FILE) means no properties.
 */
#pragma once

#include <cutils/zv_cutils_api.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

/* Copies the value of key (at most PROPERTY_VALUE_MAX - 1 characters and a
 * NUL) into value, or default_value when the property is unset or empty (an
 * empty string when that is null). Returns the length of what was copied,
 * or -1 when value is null. */
ZV_CUTILS_API int property_get(const char *key, char *value, const char *default_value);

#ifdef __cplusplus
}
#endif
