#include "zv_space_users.h"

#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include <libnamespaces.h>

namespace {

constexpr const char kSystemDir[] = "/data/system";
constexpr const char kUsersDir[] = "/data/system/users";
constexpr mode_t kSystemDirMode = 0775;
constexpr mode_t kUsersDirMode = 0700;
constexpr const char kSpaceUserFlags[] = "268435456"; /* bit 28 */
constexpr int kOwnerUser = 0;
constexpr int kOwnerSpace = 2;
constexpr int kUser98 = 98;
constexpr int kUser98Space = 3;
constexpr int kFirstOtherUser = 10;

} // namespace

bool zv_mark_space_user(int userId)
{
    mkdir(kSystemDir, kSystemDirMode);
    mkdir(kUsersDir, kUsersDirMode);
    std::string path = std::string(kUsersDir) + "/" + std::to_string(userId) + ".xml";
    FILE *file = fopen(path.c_str(), "we");
    if (file == nullptr)
        return false;
    fprintf(file, "<?xml version='1.0' encoding='utf-8'?>\n<user id=\"%d\" flags=\"%s\" />\n",
            userId, kSpaceUserFlags);
    return fclose(file) == 0;
}

int zv_space_number(int userId)
{
    return userId == kOwnerUser ? kOwnerSpace : userId == kUser98 ? kUser98Space : userId;
}

std::vector<int> zv_space_users_for_every_slot()
{
    std::vector<int> users = {kOwnerUser, kUser98};
    for (int user = kFirstOtherUser; users.size() < ZV_NAMESPACE_TABLES; ++user)
        users.push_back(user);
    return users;
}
