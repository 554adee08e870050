#include "base/comms_lock.h"

CRITICAL_SECTION g_csComms = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP};
