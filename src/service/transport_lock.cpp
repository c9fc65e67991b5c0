#include "service/transport.h"

#include <pthread.h>

namespace {

pthread_once_t exchangeLockOnce = PTHREAD_ONCE_INIT;
pthread_mutex_t exchangeLock;

/* Recursive: an exchange may need the region first, which is an exchange of
 * its own on the same thread. */
void initExchangeLock(void)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&exchangeLock, &attr);
    pthread_mutexattr_destroy(&attr);
}

/* The child has one thread; a lock some other thread of the parent held at
 * the fork would never be released there. */
void reinitExchangeLockInChild(void)
{
    initExchangeLock();
}

void setUpExchangeLock(void)
{
    initExchangeLock();
    pthread_atfork(nullptr, nullptr, reinitExchangeLockInChild);
}

} // namespace

void lockServiceExchange(void)
{
    pthread_once(&exchangeLockOnce, setUpExchangeLock);
    pthread_mutex_lock(&exchangeLock);
}

void unlockServiceExchange(void)
{
    pthread_mutex_unlock(&exchangeLock);
}
