/*
 * Points where a test of the library's static copy may look inside an
 * operation. Each is compiled into every build and costs one predictable
 * branch on a pointer that only a test sets; hidden visibility keeps the
 * pointers out of the shared library's exports.
 */
#pragma once

#include <stddef.h>

/* Buffers that held key material, authentication data or a request that
 * may carry it, reported once wiped, right before they are freed or go out
 * of scope. */
typedef enum ZvSecret {
    ZV_SECRET_SCRAMBLED_REQUEST, /* the sender's scrambled copy of a request */
    ZV_SECRET_HELPER_REQUEST,    /* a HelperMsg (a card mount carries auth data) */
    ZV_SECRET_KEY_PAYLOAD,       /* a key's export or R, read to write its record */
    ZV_SECRET_DERIVED_KEY,       /* PBKDF2 output on the way to a master key */
    ZV_SECRET_KEY_MATERIAL,      /* R, the master key and a record of a key set */
    ZV_SECRET_LOAD_COMMAND,      /* "load <export>" of an encrypted key */
    ZV_SECRET_REWRAP_MATERIAL,   /* R' and K' of a re-wrap */
    ZV_SECRET_CARD_SALT,         /* a card's salt */
    ZV_SECRET_SIGNATURE_INPUT,   /* what a card's key signature is hashed from */
    ZV_SECRET_SIGNATURE_DIGEST,  /* its digest */
    ZV_SECRET_CARD_MOUNT_COMMAND, /* the card mount command with its auth data */
    ZV_SECRET_KINDS
} ZvSecret;

typedef void (*ZvSecretWatcher)(ZvSecret kind, const void *bytes, size_t length);
extern ZvSecretWatcher zvSecretWatcher;

inline void secretReleased(ZvSecret kind, const void *bytes, size_t length)
{
    if (__builtin_expect(zvSecretWatcher != nullptr, 0))
        zvSecretWatcher(kind, bytes, length);
}

/* A PidTable entry whose pid and user matched, before its namespace pid is
 * read: where a rewrite by the table's writer would tear what is taken. */
typedef void (*ZvPidEntryWatcher)(const void *entry);
extern ZvPidEntryWatcher zvPidEntryWatcher;

inline void pidEntryMatched(const void *entry)
{
    if (__builtin_expect(zvPidEntryWatcher != nullptr, 0))
        zvPidEntryWatcher(entry);
}
