#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_slot.h"

namespace {

std::mutex g_seenLock;
std::vector<void*> g_seen;

void WINAPI Record(void* value) {
  std::lock_guard<std::mutex> lock(g_seenLock);
  g_seen.push_back(value);
}

TEST(ThreadSlot, EachEndingThreadHandsItsOwnValueToTheCallback) {
  static ThreadSlot slot(&Record);
  int a = 0, b = 0;
  std::thread first([&] {
    EXPECT_EQ(slot.Get(), nullptr);
    slot.Set(&a);
    EXPECT_EQ(slot.Get(), &a);
  });
  std::thread second([&] { slot.Set(&b); });
  std::thread never([&] { EXPECT_EQ(slot.Get(), nullptr); });  // nothing set: no call
  std::thread cleared([&] {
    slot.Set(&a);
    slot.Set(nullptr);
  });
  for (std::thread* t : {&first, &second, &never, &cleared}) t->join();
  // Each thread's value is its own; this thread never set one.
  EXPECT_EQ(slot.Get(), nullptr);
  std::lock_guard<std::mutex> lock(g_seenLock);
  std::vector<void*> seen = g_seen;
  std::sort(seen.begin(), seen.end());
  std::vector<void*> want = {&a, &b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
}

std::atomic<int> g_lateCalls{0};
void WINAPI CountLate(void*) { ++g_lateCalls; }

// A slot that goes with its module's statics while a thread that set a value
// lives on. In an executable, as here, Windows keeps the slot (the code
// stays and other threads may still be using their values); Linux stops
// calling, as what the call uses may be gone.
TEST(ThreadSlot, AThreadEndingAfterTheSlotIsDestroyed) {
  auto* slot = new ThreadSlot(&CountLate);
  std::mutex lock;
  std::condition_variable changed;
  bool set = false, destroyed = false;
  int value = 0;
  std::thread user([&] {
    slot->Set(&value);
    std::unique_lock<std::mutex> guard(lock);
    set = true;
    changed.notify_all();
    changed.wait(guard, [&] { return destroyed; });
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return set; });
  }
  delete slot;
  {
    std::lock_guard<std::mutex> guard(lock);
    destroyed = true;
  }
  changed.notify_all();
  user.join();
#ifdef _WIN32
  EXPECT_EQ(g_lateCalls.load(), 1);
#else
  EXPECT_EQ(g_lateCalls.load(), 0);
#endif
}

}  // namespace
