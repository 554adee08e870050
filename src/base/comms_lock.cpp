#include "base/comms_lock.h"

#ifdef _WIN32
// A Windows critical section has no static initialiser, so it is initialised
// before every other static constructor of the module (and of any program
// that links the module's code), which may already reach XML text calls.
CRITICAL_SECTION g_csComms;
namespace {
struct CommsLockInit {
  CommsLockInit() { InitializeCriticalSection(&g_csComms); }
};
__attribute__((init_priority(101))) CommsLockInit g_commsLockInit;
}  // namespace
#else
CRITICAL_SECTION g_csComms = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP};
#endif
