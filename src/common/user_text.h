/* A user id given as text: it becomes a path component and a key name, so
 * only 1 to 10 decimal digits are accepted. */
#pragma once

constexpr unsigned ZV_USER_TEXT_MAX_DIGITS = 10;

bool userTextValid(const char *user);
