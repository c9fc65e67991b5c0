#include "service/transport.h"

#include <unistd.h>

namespace {

constexpr uid_t kRootId = 0;
constexpr uid_t kSystemId = 1000;

bool isPrivilegedId(unsigned id)
{
    return id == kRootId || id == kSystemId;
}

} // namespace

bool callerIdentityAllowed(void)
{
    return isPrivilegedId(getuid()) && isPrivilegedId(getgid());
}
