#include "space_flags/xml_nesting.h"

#include <string.h>
#include <strings.h>

/*
 * The parser (TinyXML) recurses once per element level, so a deep document
 * exhausts the stack. This scan walks the text as the parser tokenises it,
 * without recursion, so that its count is never lower than the parser's
 * depth: a construct the parser reads over in one piece (a comment, a
 * quoted value) is skipped here over exactly the same bytes. Where the
 * parser would fail, the scan may go on or stop as it likes: the parser
 * goes no deeper after a failure.
 */

namespace {

constexpr char kDeclarationStart[] = "<?xml"; /* matched ignoring case */
constexpr char kCommentStart[] = "<!--";
constexpr char kCommentEnd[] = "-->";
constexpr char kCdataStart[] = "<![CDATA[";
constexpr char kCdataEnd[] = "]]>";
/* The only names a declaration reads as attributes; anything else in it is
 * skipped up to the next space or '>', quotes or not. */
constexpr const char *kDeclarationAttributes[] = {"version", "encoding", "standalone"};

bool startsWith(const char *p, const char *prefix)
{
    return strncmp(p, prefix, strlen(prefix)) == 0;
}

bool startsWithIgnoringCase(const char *p, const char *prefix)
{
    return strncasecmp(p, prefix, strlen(prefix)) == 0;
}

/* The parser's white space. */
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char *skipSpace(const char *p)
{
    while (isSpace(*p))
        ++p;
    return p;
}

/* The three sequences the parser skips as white space in UTF-8. */
bool isByteOrderMark(const char *p)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return u[0] == 0xEF && ((u[1] == 0xBB && u[2] == 0xBF) || (u[1] == 0xBF && (u[2] == 0xBE || u[2] == 0xBF)));
}

/* Bytes that a UTF-8 lead byte promises after it. */
int continuationBytes(unsigned char lead)
{
    if (lead >= 0xF0)
        return 3;
    if (lead >= 0xE0)
        return 2;
    if (lead >= 0xC0)
        return 1;
    return 0;
}

/* Each lead byte is followed by its continuation bytes, none of them ASCII,
 * so that no markup character is swallowed into a character in UTF-8 and
 * both readings see the same markup. */
bool sequencesWhole(const char *text)
{
    for (const unsigned char *u = reinterpret_cast<const unsigned char *>(text); *u != 0; ++u) {
        for (int i = 1; i <= continuationBytes(*u); ++i) {
            if (u[i] < 0x80)
                return false;
        }
    }
    return true;
}

/* Past the next end, or null when there is none (the parser then reads to
 * the end of the text). */
const char *past(const char *p, const char *end)
{
    const char *found = strstr(p, end);
    return found != nullptr ? found + strlen(end) : nullptr;
}

/* Text as the parser reads it, up to stop: "&#" begins a character
 * reference that takes everything up to the next ';' (or the parser
 * fails). Returns the position of stop, or null at the end. */
const char *skipCharacters(const char *p, char stop)
{
    while (*p != '\0' && *p != stop) {
        if (p[0] == '&' && p[1] == '#' && p[2] != '\0') {
            const char *semicolon = strchr(p + 2, ';');
            if (semicolon == nullptr)
                return nullptr;
            p = semicolon + 1;
        } else {
            ++p;
        }
    }
    return *p != '\0' ? p : nullptr;
}

bool isQuote(char c)
{
    return c == '"' || c == '\'';
}

/* p at the opening quote; past the closing one. */
const char *skipQuoted(const char *p)
{
    const char *closing = skipCharacters(p + 1, *p);
    return closing != nullptr ? closing + 1 : nullptr;
}

/* Where a declaration skips white space: a byte-order mark there is
 * skipped in UTF-8 only, so the two readings part. */
const char *skipDeclarationSpace(const char *p, bool *unknown)
{
    p = skipSpace(p);
    if (isByteOrderMark(p))
        *unknown = true;
    return p;
}

/* One of the declaration's attributes, from its name. The name is taken to
 * run to a space or '=': the parser's own name is never longer, and it
 * fails unless '=' follows. */
const char *skipDeclarationAttribute(const char *p, bool *unknown)
{
    while (*p != '\0' && !isSpace(*p) && *p != '=')
        ++p;
    p = skipDeclarationSpace(p, unknown);
    if (*p != '=')
        return nullptr;
    p = skipDeclarationSpace(p + 1, unknown);
    if (isQuote(*p))
        return skipQuoted(p);
    while (*p != '\0' && !isSpace(*p) && *p != '/' && *p != '>') {
        if (isQuote(*p))
            return nullptr;
        ++p;
    }
    return p;
}

bool isDeclarationAttribute(const char *p)
{
    for (const char *name : kDeclarationAttributes) {
        if (startsWithIgnoringCase(p, name))
            return true;
    }
    return false;
}

/* p past "<?xml"; past the declaration's '>'. */
const char *skipDeclaration(const char *p, bool *unknown)
{
    while (p != nullptr && *p != '\0' && !*unknown) {
        if (*p == '>')
            return p + 1;
        p = skipDeclarationSpace(p, unknown);
        if (isDeclarationAttribute(p)) {
            p = skipDeclarationAttribute(p, unknown);
        } else {
            while (*p != '\0' && *p != '>' && !isSpace(*p))
                ++p;
        }
    }
    return nullptr;
}

/* The parser's test for an element after '<': a letter, '_' or any byte
 * from 0x7F on. */
bool startsElement(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u >= 0x7F;
}

/* p after '<'; past the start tag's '>', *empty set for "/>". Outside
 * quoted values nothing in a start tag but '>' and "/>" can end it, and a
 * quote either opens a value or makes the parser fail. */
const char *skipStartTag(const char *p, bool *empty)
{
    while (*p != '\0') {
        if (isQuote(*p)) {
            p = skipQuoted(p);
            if (p == nullptr)
                return nullptr;
        } else if (*p == '>' || (p[0] == '/' && p[1] == '>')) {
            *empty = *p == '/';
            return p + (*empty ? 2 : 1);
        } else {
            ++p;
        }
    }
    return nullptr;
}

} // namespace

int xmlNestingDepth(const char *text, int limit)
{
    if (!sequencesWhole(text))
        return XML_NESTING_UNKNOWN;
    bool unknown = false;
    int depth = 0;   /* elements open at p */
    int deepest = 0; /* counting the element that starts */
    const char *p = text;
    while (p != nullptr && *p != '\0') {
        if (*p != '<') {
            p = skipCharacters(p, '<');
        } else if (startsWithIgnoringCase(p, kDeclarationStart)) {
            p = skipDeclaration(p + strlen(kDeclarationStart), &unknown);
            if (unknown)
                return XML_NESTING_UNKNOWN;
        } else if (startsWith(p, kCommentStart)) {
            p = past(p + strlen(kCommentStart), kCommentEnd);
        } else if (startsWith(p, kCdataStart)) {
            p = past(p + strlen(kCdataStart), kCdataEnd);
        } else if (p[1] == '/') {
            /* An end tag is "</name>", white space allowed before '>'; at
             * the top the parser reads it over as unknown markup. */
            if (depth > 0)
                --depth;
            p = past(p + 2, ">");
        } else if (startsElement(p[1])) {
            if (depth + 1 > deepest) {
                deepest = depth + 1;
                if (deepest > limit)
                    return deepest;
            }
            bool empty = false;
            p = skipStartTag(p + 1, &empty);
            if (p != nullptr && !empty)
                ++depth;
        } else {
            /* Anything else after '<' ("<!DOCTYPE", "<?pi", "< ") is
             * unknown markup, read up to the first '>'. */
            p = past(p + 1, ">");
        }
    }
    return deepest;
}
