#include <libnamespaces.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "seinfoMangling/exception_list.h"

namespace {

constexpr char kExceptedSeinfo[] = "default";

/* Loaded on the first call of the process, even when several threads make
 * their first call at once; never reloaded or freed (a forked child keeps
 * its parent's copy). A null table excepts nothing. */
pthread_once_t gExceptionListOnce = PTHREAD_ONCE_INIT;
zv_hash_table *gExceptionList = nullptr;

void loadOnce()
{
    gExceptionList = loadExceptionList();
}

} // namespace

char *getSeinfoForApp(char *seinfo, const char *pkgName)
{
    pthread_once(&gExceptionListOnce, loadOnce);
    if (pkgName == nullptr || !lookup_key(gExceptionList, pkgName))
        return seinfo;
    free(seinfo);
    return strdup(kExceptedSeinfo);
}
