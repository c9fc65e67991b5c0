/* Host stand-in for the device's multi-user uid arithmetic. */
#pragma once

#include <sys/types.h>

#include <cutils/zv_cutils_api.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uid_t userid_t;

#define MULTIUSER_USER_RANGE 100000

/* The Android user id that a uid belongs to. */
ZV_CUTILS_API userid_t multiuser_get_user_id(uid_t uid);

#ifdef __cplusplus
}
#endif
