/* Makes pthread_mutex_init of this program fail on demand, to test that a
 * failed initialisation step leaves NamespaceData blank. */
#pragma once

namespace zvtest {

/* The n-th pthread_mutex_init from now (1: the next one) fails with
 * EAGAIN; 0 disarms. */
void failMutexInitAt(int n);

} // namespace zvtest
