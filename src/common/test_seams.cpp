#include "common/test_seams.h"

/* Null in every program but a test that watches. */
ZvSecretWatcher zvSecretWatcher = nullptr;
ZvPidEntryWatcher zvPidEntryWatcher = nullptr;
