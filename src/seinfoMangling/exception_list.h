/*
 * The app exception list: package names whose processes get the seinfo
 * label "default".
 */
#pragma once

#include <stddef.h>

#include <zvutil/zvutil.h>

#define EXCEPTION_LIST_PATH "/system/etc/security/namespace_exception_list"

/*
 * Builds the table from size bytes of list text at content, which must be
 * followed by a NUL byte (content[size] == '\0'); the text is cut up in
 * place. One name per newline-separated line, leading spaces skipped, lines
 * starting with '#' ignored, every other byte kept. Returns the table, or
 * null (logged) when it cannot be created. Lines that cannot be added are
 * logged and skipped.
 */
zv_hash_table *parseExceptionList(char *content, size_t size);

/* Reads EXCEPTION_LIST_PATH and parses it; null when the file is absent,
 * empty or unreadable (each failure logged except absence). */
zv_hash_table *loadExceptionList(void);
