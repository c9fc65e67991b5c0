#include "gr_malloc_failure.h"

#include <stdlib.h>

#include <atomic>

namespace {

std::atomic<size_t> gFailingSize{0};

} // namespace

namespace zvtest {

void failGrMallocOfSize(size_t size)
{
    gFailingSize = size;
}

} // namespace zvtest

/* Zero-filled, as the utility library's. */
extern "C" void *grMalloc(size_t size)
{
    if (size != 0 && size == gFailingSize.load())
        return nullptr;
    return calloc(1, size);
}
