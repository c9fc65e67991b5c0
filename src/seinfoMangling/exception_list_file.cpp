#include "seinfoMangling/exception_list.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "seinfoMangling/seinfo_log.h"

namespace {

/* Reads exactly size bytes; false (errno set) when the file ends early. */
bool readFully(int fd, char *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, buffer + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO; /* the file shrank after fstat */
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

/* Reads the open list and parses it; the descriptor stays with the caller. */
zv_hash_table *parseOpenList(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        seinfoLogE(SEINFO_LINE_STAT, " Could not stat %s:  %s.\n", EXCEPTION_LIST_PATH, strerror(errno));
        return nullptr;
    }
    if (st.st_size < 1)
        return nullptr;
    size_t size = static_cast<size_t>(st.st_size);
    char *content = static_cast<char *>(malloc(size + 1));
    if (content == nullptr) {
        seinfoLogE(SEINFO_LINE_ALLOC, " Could not allocate memory.\n");
        return nullptr;
    }
    zv_hash_table *table = nullptr;
    if (readFully(fd, content, size)) {
        content[size] = '\0';
        table = parseExceptionList(content, size);
    } else {
        seinfoLogE(SEINFO_LINE_READ, " Could not read %s:  %s.\n", EXCEPTION_LIST_PATH, strerror(errno));
    }
    free(content);
    return table;
}

} // namespace

zv_hash_table *loadExceptionList(void)
{
    if (!file_exist(EXCEPTION_LIST_PATH))
        return nullptr;
    /* A link planted in place of the list is refused, not followed. */
    int fd = open(EXCEPTION_LIST_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        seinfoLogE(SEINFO_LINE_OPEN, "  could not open file %s:  %s.\n", EXCEPTION_LIST_PATH,
                   strerror(errno));
        return nullptr;
    }
    zv_hash_table *table = parseOpenList(fd);
    /* The table is kept even when close fails: the list was read whole. */
    if (close(fd) != 0)
        seinfoLogE(SEINFO_LINE_CLOSE, " close() failed: %s\n", strerror(errno));
    return table;
}
