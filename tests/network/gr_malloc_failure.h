/* The test program's own grMalloc (it takes the place of the utility
 * library's for the library code linked into the program): fails for one
 * chosen size, so that the out-of-memory paths can be reached. */
#pragma once

#include <stddef.h>

namespace zvtest {

/* 0: never fail. */
void failGrMallocOfSize(size_t size);

} // namespace zvtest
