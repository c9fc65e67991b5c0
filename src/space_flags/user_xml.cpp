#include "space_flags/user_xml.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <tinyxml.h>

#include "common/syscalls.h"
#include "space_flags/space_flags_log.h"
#include "space_flags/xml_nesting.h"

namespace {

constexpr char kFlagsAttribute[] = "flags";
constexpr int kDecimal = 10;
/* A user's file is a few hundred bytes; anything near this is not one. */
constexpr size_t kMaxUserXmlBytes = 64 * 1024;
/* The parser recurses once per level; a real file has three or four. */
constexpr int kMaxUserXmlNesting = 256;

struct FreeDeleter {
    void operator()(char *text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

/* The whole file behind fd, NUL-terminated: null unless it is a regular
 * file of at most kMaxUserXmlBytes. The size is what the reads give, not
 * what fstat said: the file may grow meanwhile. */
Text readWhole(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    /* One byte more than the limit shows a file that is too large. */
    Text text(static_cast<char *>(malloc(kMaxUserXmlBytes + 2)));
    if (!text)
        return nullptr;
    size_t got = 0;
    for (;;) {
        ssize_t n = ZV_RETRY_EINTR(read(fd, text.get() + got, kMaxUserXmlBytes + 1 - got));
        if (n < 0)
            return nullptr;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
        if (got > kMaxUserXmlBytes)
            return nullptr;
    }
    text.get()[got] = '\0';
    return text;
}

/* The nesting is counted first: the parser recurses once per level. */
bool parseNestingWithinLimit(TiXmlDocument *document, const char *text)
{
    int nesting = xmlNestingDepth(text, kMaxUserXmlNesting);
    if (nesting == XML_NESTING_UNKNOWN || nesting > kMaxUserXmlNesting)
        return false;
    document->Parse(text, nullptr, TIXML_DEFAULT_ENCODING);
    return !document->Error();
}

} // namespace

bool readUserXmlFlagsFrom(int fd, const char *path, long *flags)
{
    /* The bytes counted are the bytes parsed: the file is read once, and
     * the parser is given that copy, never the file again. */
    Text text = readWhole(fd);
    TiXmlDocument document(path);
    if (!text || !parseNestingWithinLimit(&document, text.get())) {
        spaceFlagsLogE("Could not load xml file: %s", path);
        return false;
    }
    /* The root, whatever its name. */
    const TiXmlElement *root = document.FirstChildElement();
    if (root == nullptr) {
        spaceFlagsLogE("Could not find user root");
        return false;
    }
    const char *value = root->Attribute(kFlagsAttribute);
    if (value == nullptr) {
        spaceFlagsLogE("Could not find flags attribute.");
        return false;
    }
    *flags = strtol(value, nullptr, kDecimal);
    return true;
}

bool readUserXmlFlags(const char *path, long *flags)
{
    /* Neither a link (followed, it would read another user's or any file)
     * nor a FIFO or device (whose open waits for a writer) is a user's
     * file; O_NONBLOCK makes the open return so that fstat can tell. */
    int fd = openNoFollow(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        spaceFlagsLogE("Could not load xml file: %s", path);
        return false;
    }
    bool found = readUserXmlFlagsFrom(fd, path, flags);
    close(fd);
    return found;
}
