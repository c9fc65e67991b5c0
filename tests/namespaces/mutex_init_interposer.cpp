#include "mutex_init_interposer.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

namespace {

int gCountdown = 0;

using MutexInit = int (*)(pthread_mutex_t *, const pthread_mutexattr_t *);

} // namespace

namespace zvtest {

void failMutexInitAt(int n)
{
    __atomic_store_n(&gCountdown, n, __ATOMIC_SEQ_CST);
}

} // namespace zvtest

extern "C" int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr)
{
    static MutexInit real = reinterpret_cast<MutexInit>(dlsym(RTLD_NEXT, "pthread_mutex_init"));
    if (__atomic_load_n(&gCountdown, __ATOMIC_SEQ_CST) > 0 &&
        __atomic_sub_fetch(&gCountdown, 1, __ATOMIC_SEQ_CST) == 0)
        return EAGAIN;
    return real(mutex, attr);
}
