#include "platform/thread_slot.h"

#include <atomic>
#include <cstdlib>

// glibc runs thread_local destructors while the thread's storage is intact,
// and keeps the library that registered one loaded until it has run; so
// here the values sit in one thread_local object whose destructor makes the
// calls. (A pthread key would not keep the library loaded.)
namespace {

constexpr unsigned long kMaxSlots = 8;
std::atomic<unsigned long> g_slotCount{0};
// Null once the slot is destroyed: what the callback uses may be gone too.
std::atomic<ThreadSlotExitFn> g_atExit[kMaxSlots];

struct Values {
  void* value[kMaxSlots] = {};
  ~Values() {
    for (unsigned long i = 0; i < kMaxSlots; ++i) {
      void* v = value[i];
      ThreadSlotExitFn fn = g_atExit[i].load();
      if (v && fn) fn(v);
    }
  }
};

thread_local Values t_values;

}  // namespace

ThreadSlot::ThreadSlot(ThreadSlotExitFn atThreadExit) {
  index_ = g_slotCount.fetch_add(1);
  if (index_ >= kMaxSlots) std::abort();
  g_atExit[index_] = atThreadExit;
}

ThreadSlot::~ThreadSlot() { g_atExit[index_] = nullptr; }

void* ThreadSlot::Get() const { return t_values.value[index_]; }

bool ThreadSlot::Set(void* value) {
  t_values.value[index_] = value;
  return true;
}
