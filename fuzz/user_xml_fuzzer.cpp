/*
 * The per-user XML reader on arbitrary file contents.
 *
 * Two checks on each input:
 *   - the nesting count against the parser itself: whenever the count
 *     gives a depth, the parser, given the same text, must build no tree
 *     deeper than that (it keeps what it built when it fails, so its tree
 *     shows how deep its recursion went);
 *   - the reader on the input as a file (an anonymous one): it may only
 *     accept what the count lets through.
 *
 * Seeds: fuzz/corpus/user_xml.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <tinyxml.h>

#include "space_flags/user_xml.h"
#include "space_flags/xml_nesting.h"

namespace {

constexpr int kReaderNestingLimit = 256; /* the reader's own */
/* High enough that the count never stops early on an input of this size. */
constexpr int kExactLimit = 1 << 20;

/* The deepest element of the tree, walked without recursion. */
int treeDepth(const TiXmlDocument &document)
{
    int deepest = 0;
    int level = 1;
    const TiXmlNode *node = document.FirstChild();
    while (node != nullptr) {
        if (node->ToElement() != nullptr && level > deepest)
            deepest = level;
        if (node->FirstChild() != nullptr) {
            node = node->FirstChild();
            ++level;
            continue;
        }
        while (node != nullptr && node->NextSibling() == nullptr) {
            node = node->Parent();
            --level;
            if (node == &document)
                node = nullptr;
        }
        if (node != nullptr)
            node = node->NextSibling();
    }
    return deepest;
}

int countedDepth(const std::string &text)
{
    int counted = xmlNestingDepth(text.c_str(), kExactLimit);
    if (counted == XML_NESTING_UNKNOWN)
        return counted;
    TiXmlDocument document;
    document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (treeDepth(document) > counted)
        abort();
    return counted;
}

bool readAsFile(const uint8_t *data, size_t size)
{
    int fd = memfd_create("user_xml", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    bool accepted = false;
    long flags = 0;
    if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
        lseek(fd, 0, SEEK_SET);
        accepted = readUserXmlFlagsFrom(fd, "fuzz", &flags);
    }
    close(fd);
    return accepted;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* The parser reads up to the first NUL, as the count does. */
    std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    int counted = countedDepth(text);
    if (readAsFile(data, size) && (counted == XML_NESTING_UNKNOWN || counted > kReaderNestingLimit))
        abort();
    return 0;
}
