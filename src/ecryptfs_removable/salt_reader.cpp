/* Reading a salt back from its open file. */
#include "ecryptfs_removable/removable_internal.h"
#include "ecryptfs_removable/removable_log.h"

#include "common/syscalls.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

bool readSaltFrom(int fd, const char *shownName, unsigned char salt[REMOVABLE_SALT_BYTES])
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        removableLogAt(SALT_PLACE_STAT, " Could not stat %s:  %s.", shownName, strerror(errno));
        return false;
    }
    /* Only a regular file has a size that says what a read gives. */
    if (!S_ISREG(st.st_mode)) {
        removableLogAt(SALT_PLACE_OPEN, "  could not open file %s:  %s.", shownName,
                       strerror(EINVAL));
        return false;
    }
    if (st.st_size != static_cast<off_t>(REMOVABLE_SALT_BYTES)) {
        removableLogAt(SALT_PLACE_SIZE, " Incorrect salt size %d.", static_cast<int>(st.st_size));
        return false;
    }
    /* The file may have shrunk since fstat: an early end is a short read. */
    size_t got = 0;
    int error = EIO;
    while (got < REMOVABLE_SALT_BYTES) {
        ssize_t n = ZV_RETRY_EINTR(read(fd, salt + got, REMOVABLE_SALT_BYTES - got));
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got != REMOVABLE_SALT_BYTES) {
        removableLogAt(SALT_PLACE_READ, " Could not read %s:  %s.", shownName, strerror(error));
        return false;
    }
    return true;
}
