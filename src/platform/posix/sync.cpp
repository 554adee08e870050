#include "platform/sync.h"

#include "platform/thread.h"

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_destroy(&cs->mutex); }

namespace {

// How long a thread that finds the section taken keeps trying before it
// sleeps, as Windows critical sections spin on machines with several
// processors: the module's sections guard a few queue operations, and a
// sleep and wake-up in the kernel would cost many times the wait.
constexpr int kSpins = 200;

}  // namespace

void EnterCriticalSection(CRITICAL_SECTION* cs) {
  for (int i = 0; i < kSpins; ++i) {
    if (pthread_mutex_trylock(&cs->mutex) == 0) return;
    YieldProcessor();
  }
  pthread_mutex_lock(&cs->mutex);
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_unlock(&cs->mutex); }
