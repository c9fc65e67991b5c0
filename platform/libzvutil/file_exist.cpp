#include <zvutil/zvutil.h>

#include <unistd.h>

/* Follows symbolic links: a dangling link does not exist. */
bool file_exist(const char *path)
{
    return path != nullptr && access(path, F_OK) == 0;
}
