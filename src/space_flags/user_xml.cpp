#include "space_flags/user_xml.h"

#include <stdlib.h>

#include <tinyxml.h>

#include "space_flags/space_flags_log.h"

namespace {

constexpr char kFlagsAttribute[] = "flags";
constexpr int kDecimal = 10;

} // namespace

bool readUserXmlFlags(const char *path, long *flags)
{
    TiXmlDocument document(path);
    if (!document.LoadFile(TIXML_DEFAULT_ENCODING)) {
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
