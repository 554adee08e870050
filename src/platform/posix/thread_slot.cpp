#include "platform/thread_slot.h"

#include <pthread.h>

#include <cstdlib>

ThreadSlot::ThreadSlot(ThreadSlotExitFn atThreadExit) {
  pthread_key_t key;
  // Without a key the per-thread objects cannot be reached at all.
  if (pthread_key_create(&key, atThreadExit) != 0) std::abort();
  index_ = key;
}

void* ThreadSlot::Get() const { return pthread_getspecific(static_cast<pthread_key_t>(index_)); }

void ThreadSlot::Set(void* value) { pthread_setspecific(static_cast<pthread_key_t>(index_), value); }
