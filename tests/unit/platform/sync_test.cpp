// Linux only: the pthread stand-in for critical sections.
#include <gtest/gtest.h>

#include "platform/sync.h"

namespace {

TEST(CriticalSection, IsRecursive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_EQ(pthread_mutex_trylock(&cs.mutex), 0);  // same thread may take it again
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}

}  // namespace
