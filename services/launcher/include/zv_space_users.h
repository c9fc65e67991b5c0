/*
 * Space users for the tests, the demo and the benchmarks: users marked as
 * space users in the sandbox's per-user XML files, and the mapping of a
 * user id to its space's number.
 */
#pragma once

#include <vector>

/* Writes "/data/system/users/<userId>.xml" with both space flags set
 * (bit 28 of "flags"), creating the directories; false on failure. */
bool zv_mark_space_user(int userId);

/* The space number of a space user: 0 becomes 2, 98 becomes 3. */
int zv_space_number(int userId);

/* Users 0 and 98 and then 10, 11, ...: one per table slot (20 spaces). */
std::vector<int> zv_space_users_for_every_slot();
