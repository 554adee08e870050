#include "platform/thread_slot.h"

#include <cstdlib>

// Fiber-local storage rather than TLS: only its slots have a callback, which
// the system runs on each ending thread (also on threads this module did not
// start).
ThreadSlot::ThreadSlot(ThreadSlotExitFn atThreadExit) {
  DWORD index = FlsAlloc(atThreadExit);
  if (index == FLS_OUT_OF_INDEXES) std::abort();
  index_ = index;
}

void* ThreadSlot::Get() const { return FlsGetValue(static_cast<DWORD>(index_)); }

void ThreadSlot::Set(void* value) { FlsSetValue(static_cast<DWORD>(index_), value); }
