/* Resets of per-process state for the tests of the library's static copy.
 * The library never calls them, and hidden visibility keeps them out of the
 * shared library's exports. */
#pragma once

/* Empties the space-flags cache, as a fresh process finds it, so that a
 * test sees the user files it writes rather than answers an earlier test
 * left in the cache. */
void resetSpaceFlagsCacheForTesting();
