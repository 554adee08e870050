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

namespace {

// Code and statics of the executable stay until the process has ended.
bool InMainExecutable(const void* address) {
  HMODULE module = nullptr;
  return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module) &&
         module == GetModuleHandleA(nullptr);
}

}  // namespace

// The callback lives in the module that made the slot (a static object of
// it, as this one is). Freeing the index while a library is still mapped
// makes the system run the callback now, on this thread, for every thread's
// value; a thread that ends after the unload then finds nothing to call. An
// executable's statics go at its exit while its other threads may still be
// running (and using their values), and its code never goes before them: its
// slots stay.
ThreadSlot::~ThreadSlot() {
  if (InMainExecutable(this)) return;
  const DWORD index = static_cast<DWORD>(index_.exchange(FLS_OUT_OF_INDEXES));
  if (index != FLS_OUT_OF_INDEXES) FlsFree(index);
}

void* ThreadSlot::Get() const {
  const DWORD index = static_cast<DWORD>(index_.load(std::memory_order_acquire));
  return index == FLS_OUT_OF_INDEXES ? nullptr : FlsGetValue(index);
}

bool ThreadSlot::Set(void* value) {
  const DWORD index = static_cast<DWORD>(index_.load(std::memory_order_acquire));
  return index != FLS_OUT_OF_INDEXES && FlsSetValue(index, value);
}
