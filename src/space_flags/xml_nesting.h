/* How deep the XML parser's recursion can go on a text, found without
 * recursion, before the text is handed to the parser. */
#pragma once

/* For a text the parser may read in two ways, depending on the encoding it
 * settles on while parsing. */
#define XML_NESTING_UNKNOWN (-1)

/* The deepest element nesting the parser can reach in text (which ends at
 * its first NUL): the root counts as 1, an empty element as a level too.
 * Counting stops once the depth exceeds limit (limit + 1 is returned then).
 * The count follows the parser's own reading of the text: comments, CDATA,
 * quoted attribute values, character references ("&#...;", which run to
 * the next ';' whatever lies between), processing instructions and the
 * parts of a declaration add and remove nothing.
 *
 * XML_NESTING_UNKNOWN when a byte 0xC0..0xFF is not followed by as many
 * bytes 0x80..0xFF as its UTF-8 form promises (the parser swallows them
 * whole in UTF-8 and one by one otherwise), or when a byte-order mark
 * stands where a declaration may skip white space (skipped only in UTF-8):
 * neither is in a file the platform writes. */
int xmlNestingDepth(const char *text, int limit);
