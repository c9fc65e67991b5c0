#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/user_text.h"
#include "ecryptfs/ecryptfs_internal.h"

bool ecryptfs_user_id_valid(const char *user)
{
    return userTextValid(user);
}

bool ecryptfs_authid_valid(const char *authid)
{
    if (authid == nullptr || authid[0] == '\0' || strchr(authid, '/') != nullptr)
        return false;
    return strcmp(authid, ".") != 0 && strcmp(authid, "..") != 0;
}

char *ecryptfs_format(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *text = nullptr;
    int rc = vasprintf(&text, format, args);
    va_end(args);
    return rc < 0 ? nullptr : text;
}

char *ecryptfs_payload_file(const char *user, const char *authid)
{
    if (strcmp(authid, ECRYPTFS_PRIMARY_AUTHID) == 0)
        return ecryptfs_format(ECRYPTFS_PAYLOAD_FILE_FMT, user);
    return ecryptfs_format(ECRYPTFS_AUTHID_PAYLOAD_FILE_FMT, user, authid);
}

char *ecryptfs_payload_name(const char *authid)
{
    if (strcmp(authid, ECRYPTFS_PRIMARY_AUTHID) == 0)
        return strdup(ECRYPTFS_PAYLOAD_NAME);
    return ecryptfs_format(ECRYPTFS_AUTHID_PAYLOAD_NAME_FMT, authid);
}
