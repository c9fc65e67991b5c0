#include <zvutil/zvutil.h>

#include <stdlib.h>

void *grMalloc(size_t size)
{
    return calloc(1, size);
}
