// A pointer per thread, with a call when its thread ends: for per-thread
// objects that own memory. C++ thread_local objects with destructors do not
// serve for this everywhere: with MinGW their destructors run after the
// thread's thread_local storage has been freed, on memory that is no longer
// theirs. So such objects live on the heap and a slot reaches them.
#pragma once

#include "platform/win32.h"

// Called on the ending thread with its non-null value, once. A value set
// during the call stays the thread's value and is not called for again.
using ThreadSlotExitFn = void(WINAPI*)(void* value);

class ThreadSlot {
 public:
  // Slots are made once per process and never freed (static objects).
  explicit ThreadSlot(ThreadSlotExitFn atThreadExit);
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // The calling thread's value; null until it sets one.
  void* Get() const;
  void Set(void* value);

 private:
  unsigned long index_;
};
