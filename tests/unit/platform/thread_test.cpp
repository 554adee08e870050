// Linux only: the POSIX stand-in for Windows threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <vector>

#include "platform/message_queue.h"
#include "platform/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops part milliseconds, so 149.9 ms reads as 149 and a lower-bound check is never met
// early.
long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Shared between a test and its thread without a lock, hence the atomics. It lives on the test's
// stack, so the thread must be done with it before the test returns.
struct Probe {
  std::atomic<DWORD> seenId{0};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
};

DWORD RecordAndReturn(void* p) {
  auto* probe = static_cast<Probe*>(p);
  probe->seenId = GetCurrentThreadId();
  return 42;
}

// Keeps the thread alive until the test sets release. Setting finished is its last use of the
// probe, so a test that has no handle to wait on can watch that flag instead.
DWORD WaitForRelease(void* p) {
  auto* probe = static_cast<Probe*>(p);
  while (!probe->release) Sleep(1);
  probe->finished = true;
  return 7;
}

TEST(Thread, RunsProcedureAndReportsItsExitCode) {
  Probe probe;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, &RecordAndReturn, &probe, 0, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(probe.seenId.load(), id);
  EXPECT_EQ(GetThreadId(h), id);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u);
  // A finished thread stays signalled.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(h));
}

// The timeout of 0 only polls, and the 150 ms wait must run its full length. Release is set after
// both, so the thread cannot end early and turn a timeout into success.
TEST(Thread, WaitTimesOutWhileThreadRunsThenSucceeds) {
  Probe probe;
  HANDLE h = CreateThread(nullptr, 0, &WaitForRelease, &probe, 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(h, 150), WAIT_TIMEOUT);
  EXPECT_GE(ElapsedMs(start), 150);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  probe.release = true;
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(probe.finished);
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Thread, HandleClosedBeforeThreadEndsIsSafeAndStaleHandlesAreRefused) {
  Probe probe;
  HANDLE h = CreateThread(nullptr, 0, &WaitForRelease, &probe, 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  EXPECT_FALSE(GetExitCodeThread(h, nullptr));
  EXPECT_FALSE(TerminateThread(h, 0));
  probe.release = true;
  // With the handle closed there is nothing to wait on, so this polls for up to about 2.5 seconds
  // (500 times 5 ms) before the probe goes out of scope.
  for (int i = 0; i < 500 && !probe.finished; ++i) Sleep(5);
  EXPECT_TRUE(probe.finished);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(Thread, RefusesSuspendedStartAndNullProcedure) {
  Probe probe;
  EXPECT_EQ(CreateThread(nullptr, 0, &RecordAndReturn, &probe, CREATE_SUSPENDED, nullptr), nullptr);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
}

struct LoopProbe {
  std::atomic<int> messages{0};
  // Starts at a value the test does not expect, so reading 0 later shows that the loop stored its
  // result.
  std::atomic<int> lastResult{99};
  std::atomic<bool> sawTerminated{false};
  std::atomic<bool> done{false};
};

// Leaves the loop on 0 or a negative result. The done flag is set last, so once the test sees it
// the other fields are final.
DWORD MessageLoop(void* p) {
  auto* probe = static_cast<LoopProbe*>(p);
  MSG msg;
  int r;
  while ((r = GetMessageA(&msg, nullptr, 0, 0)) > 0) ++probe->messages;
  probe->lastResult = r;
  probe->sawTerminated = IsCurrentThreadTerminated();
  probe->done = true;
  return 0;
}

TEST(Thread, TerminateSignalsAtOnceAndEndsTheMessageLoop) {
  LoopProbe probe;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, &MessageLoop, &probe, 0, &id);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(PostThreadMessageA(id, WM_APP, 1, 0));
  // Lets the first message be consumed before termination, so the later count of 1 does not depend
  // on timing.
  for (int i = 0; i < 500 && probe.messages == 0; ++i) Sleep(2);
  EXPECT_EQ(probe.messages.load(), 1);

  EXPECT_TRUE(TerminateThread(h, 0x55));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 0x55u);
  EXPECT_FALSE(PostThreadMessageA(id, WM_APP, 2, 0));
  // Termination signals the handle at once, but the procedure still runs until GetMessageA returns
  // 0. Waiting on the handle would therefore prove nothing here, and the test polls done before it
  // reads the results.
  for (int i = 0; i < 500 && !probe.done; ++i) Sleep(2);
  ASSERT_TRUE(probe.done);
  EXPECT_EQ(probe.lastResult.load(), 0);
  EXPECT_TRUE(probe.sawTerminated);
  EXPECT_EQ(probe.messages.load(), 1);
  // The thread's own return does not overwrite the terminated exit code.
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 0x55u);
  EXPECT_TRUE(CloseHandle(h));
}

// Each run adds 20000 - 5000 = 15000, so eight threads must end at 120000, and a single lost
// update would change the total.
DWORD CountUp(void* p) {
  auto* counter = static_cast<volatile LONG*>(p);
  for (int i = 0; i < 20000; ++i) InterlockedIncrement(counter);
  for (int i = 0; i < 5000; ++i) InterlockedDecrement(counter);
  return 0;
}

TEST(Interlocked, ConcurrentUpdatesAreNotLost) {
  volatile LONG counter = 0;
  std::vector<HANDLE> threads;
  for (int i = 0; i < 8; ++i)
    threads.push_back(CreateThread(nullptr, 0, &CountUp, const_cast<LONG*>(&counter), 0, nullptr));
  for (HANDLE h : threads) {
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    CloseHandle(h);
  }
  EXPECT_EQ(counter, 8 * 15000);

  volatile LONG v = 5;
  // Increment and decrement return the new value, while the two exchanges return the old one.
  // Compare-exchange takes the new value before the value to compare: with 9 stored, (1, 8)
  // changes nothing and (1, 9) stores 1.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);  // no match: unchanged
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);
}

DWORD StoreId(void* p) {
  *static_cast<DWORD*>(p) = GetCurrentThreadId();
  return 0;
}

TEST(Thread, IdsAreDistinctStableAndNeverZero) {
  DWORD mine = GetCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(mine, 0xFFFFFFFFu);
  EXPECT_EQ(GetCurrentThreadId(), mine);
  std::set<DWORD> ids{mine};
  // Threads run one after another, each closed before the next starts, which is when an id could
  // be handed out again. The wait also keeps seen alive until the thread has written to it.
  for (int i = 0; i < 4; ++i) {
    DWORD seen = 0;
    HANDLE h = CreateThread(nullptr, 0, &StoreId, &seen, 0, nullptr);
    ASSERT_NE(h, nullptr);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    EXPECT_TRUE(ids.insert(seen).second) << "id reused: " << seen;
  }
}

TEST(Sleep, SleepsAtLeastTheGivenTime) {
  auto start = Clock::now();
  Sleep(60);
  EXPECT_GE(ElapsedMs(start), 60);
  Sleep(0);  // only yields
}

}  // namespace
