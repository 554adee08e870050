#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
