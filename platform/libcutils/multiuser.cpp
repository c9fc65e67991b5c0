#include <cutils/multiuser.h>

userid_t multiuser_get_user_id(uid_t uid)
{
    return uid / MULTIUSER_USER_RANGE;
}
