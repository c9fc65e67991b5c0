/*
 * Internal interface of the service-mediated card encryption: the salt
 * file, the key signatures and the request texts.
 *
 * Salt file, security critical: exactly SALT_LENGTH (32) random bytes, no
 * header, no checksum, mode 0400, at USER_SALT_FILE for the user. It is
 * written once, never rewritten, since the signatures already sent to the
 * service depend on it.
 */
#pragma once

#include <stddef.h>

constexpr size_t REMOVABLE_SALT_BYTES = 32;
/* The names are formatted into buffers of this size (59 characters). */
constexpr size_t REMOVABLE_SALT_NAME_SIZE = 60;
/* A user id's text in the requests and the signature input: 7 digits. */
constexpr int REMOVABLE_USER_ID_MAX = 9999999;
constexpr size_t REMOVABLE_USER_TEXT_SIZE = 8;
/* 16 hexadecimal characters and a NUL. */
constexpr size_t REMOVABLE_SIGNATURE_SIZE = 17;
/* The mount command: at most 255 characters. */
constexpr size_t REMOVABLE_MOUNT_COMMAND_SIZE = 256;

#define REMOVABLE_SALT_DIR_DEFAULT "/data/system/users/%d/.Zenvola"
#define REMOVABLE_SALT_FILE_DEFAULT "/data/system/users/%d/.Zenvola/salt_removable"
#define REMOVABLE_FEKEK_LABEL "fekek"
#define REMOVABLE_FNEK_LABEL "fnek"
#define REMOVABLE_MOUNT_COMMAND_FMT "%d %s %s %s"
/* What the log may show of it: the command without the authentication data. */
#define REMOVABLE_MOUNT_SHOWN_FMT "%d %s %s"

/* ---- names (salt_names.cpp) ---- */
/* userId within 0 .. 9999999. */
bool removableUserIdValid(int userId);
/* A format with exactly one "%d" and no other "%". */
bool saltNameFormatValid(const char *format);
/* format filled with userId into out (REMOVABLE_SALT_NAME_SIZE bytes):
 * false when the format is refused or the name would be cut. */
bool formatSaltName(const char *format, int userId, char *out);

/* ---- the salt file (salt_file.cpp, salt_reader.cpp) ---- */
/* Reads the salt from an open file: a regular file of exactly 32 bytes.
 * Logs its failure with shownName; true when salt holds the 32 bytes. */
bool readSaltFrom(int fd, const char *shownName, unsigned char salt[REMOVABLE_SALT_BYTES]);
/* The user's salt, made on first use: a malloc'd buffer of 32 bytes (wipe
 * it, then free it), or null after the failure was logged. */
unsigned char *getUserSalt(int userId);
/* Wipes and frees a salt. */
void releaseUserSalt(unsigned char *salt);

/* ---- key signatures (key_signature.cpp) ---- */
/* SHA-256 over constant, label, user id text (decimal), salt and constant
 * again; the first 8 bytes as 16 lowercase hexadecimal characters in out.
 * 0, or -1 (out empty) for a user id outside 0 .. 9999999, a salt of
 * another length, a label over 8 characters, or a failed hash. */
int deriveKeySignature(const char *label, const unsigned char *constant, int userId,
                       const unsigned char *salt, int saltLength,
                       char out[REMOVABLE_SIGNATURE_SIZE]);
