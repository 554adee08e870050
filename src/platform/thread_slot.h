// A pointer per thread, with a call when its thread ends: for per-thread
// objects that own memory. C++ thread_local objects with destructors do not
// serve for this everywhere: with MinGW their destructors run after the
// thread's thread_local storage has been freed, on memory that is no longer
// theirs. So such objects live on the heap and a slot reaches them.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/win32.h"

// Called on the ending thread with its non-null value, once. A value set
// during the call stays the thread's value and is not called for again.
// Also called when the slot is destroyed, for every thread's value, on the
// destroying thread (see ~ThreadSlot).
using ThreadSlotExitFn = void(WINAPI*)(void* value);

class ThreadSlot {
 public:
  // Slots are static objects of the module that uses them.
  explicit ThreadSlot(ThreadSlotExitFn atThreadExit);
  // Runs with the module's other static destructors: when the module is
  // unloaded, or at process exit. On Windows every thread's value is handed
  // to the callback then, on this thread, because an unloaded module's
  // callback must not be left for threads that end later (Get and Set
  // calls made during that see no slot). Elsewhere the system keeps a
  // module loaded while its per-thread calls are pending; the callback is
  // just not called for threads that end after this.
  ~ThreadSlot();
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // The calling thread's value; null until it sets one, and once the slot
  // is destroyed.
  void* Get() const;
  // False when the value could not be kept (the slot is destroyed, or the
  // system had no room for it).
  bool Set(void* value);

 private:
  std::atomic<unsigned long> index_;
};

// A heap object of type T per thread, reached through a slot of its own: made
// on the thread's first Get and destroyed when the thread ends. Once it is
// gone (a call made late in the thread's teardown), Get returns null and
// makes none, so that nothing is left behind that no one would free.
template <class T>
class PerThreadObject {
 public:
  // The calling thread's object, made now if need be; null once the thread
  // is ending, or when no memory is left for it.
  static T* Get() {
    ThreadSlot& slot = Slot();
    auto* object = static_cast<T*>(slot.Get());
    if (object == Gone()) return nullptr;
    if (!object) {
      object = new (std::nothrow) T;
      // Refused once the slot is gone (late in the process's exit): the
      // caller then does without one.
      if (object && !slot.Set(object)) {
        delete object;
        object = nullptr;
      }
    }
    return object;
  }
  // The object as it is, without making one.
  static const T* Peek() {
    auto* object = static_cast<const T*>(Slot().Get());
    return object == Gone() ? nullptr : object;
  }

 private:
  static T* Gone() { return reinterpret_cast<T*>(static_cast<std::uintptr_t>(1)); }
  // Destroyed with the module's statics, so that no thread's object
  // outlives the code that frees it.
  static ThreadSlot& Slot() {
    static ThreadSlot slot(&Drop);
    return slot;
  }
  static void WINAPI Drop(void* value) {
    auto* object = static_cast<T*>(value);
    if (object == Gone()) return;
    delete object;
    Slot().Set(Gone());
  }
};
