/* Marks the functions that leave libcutils.so (built with hidden visibility). */
#pragma once

#define ZV_CUTILS_API __attribute__((visibility("default")))
