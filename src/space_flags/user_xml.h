/* The platform's per-user XML file, of which only the root element's
 * "flags" attribute is read. */
#pragma once

#include <stdbool.h>

#define USER_XML_PATH_FORMAT "/data/system/users/%d.xml"
/* Room for the path of any accepted user id. */
#define USER_XML_PATH_SIZE 64

/* Parses the "flags" attribute of the root element of the XML file at path
 * into *flags (strtol, base 10: leading white space and a sign accepted,
 * text without digits is 0). The file is opened without following a link
 * and without waiting; it must be a regular file of at most 64 KiB whose
 * elements nest at most 256 deep. False, logged, when it is not, cannot be
 * parsed, has no element, or its root has no such attribute. */
bool readUserXmlFlags(const char *path, long *flags);

/* The same on a file already open as fd; path only names it in messages. */
bool readUserXmlFlagsFrom(int fd, const char *path, long *flags);
