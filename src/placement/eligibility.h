/* Which application processes may be placed in a space at all. */
#pragma once

/* Android user id that is never placed. */
#define ZV_NEVER_PLACED_USER 99

/* True for a label that begins with "sel_" or equals "default" or
 * "default:privapp"; false for null and anything else. */
bool isEligibleSeinfo(const char *seinfo);
