// Linux only: the stand-in for thread message queues and timers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/message_queue.h"
#include "platform/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// The shape of a pump thread: a 100 ms window-less timer, a GetMessageA loop
// that "pumps" once per message, and a posted WM_APP/10002 that stops it.
struct PumpProbe {
  std::atomic<UINT_PTR> timerId{0};
  std::atomic<int> timers{0};
  std::atomic<int> pumps{0};
  std::atomic<bool> sawStop{false};
  std::atomic<long> msToFifthTimer{-1};
  std::atomic<bool> wrongTimerId{false};
};

DWORD PumpThread(void* p) {
  auto* probe = static_cast<PumpProbe*>(p);
  auto start = Clock::now();
  probe->timerId = SetTimer(nullptr, 0, 100, nullptr);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    ++probe->pumps;
    if (msg.message == WM_APP && msg.wParam == 10002) {
      probe->sawStop = true;
      break;
    }
    if (msg.message == WM_TIMER) {
      if (msg.wParam != probe->timerId || msg.hwnd != nullptr) probe->wrongTimerId = true;
      if (++probe->timers == 5)
        probe->msToFifthTimer = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return 0;
}

TEST(MessageQueue, HundredMsTimerTurnsTheLoopAndPostedStopArrives) {
  PumpProbe probe;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, &PumpThread, &probe, 0, &id);
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 1000 && probe.timers < 5; ++i) Sleep(10);
  ASSERT_GE(probe.timers.load(), 5);
  EXPECT_NE(probe.timerId.load(), 0u);
  EXPECT_FALSE(probe.wrongTimerId);
  // Five periods of at least 100 ms each.
  EXPECT_GE(probe.msToFifthTimer.load(), 500);

  ASSERT_TRUE(PostThreadMessageA(id, WM_APP, 10002, 0));
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(probe.sawStop);
  // The stop message itself was pumped.
  EXPECT_EQ(probe.pumps.load(), probe.timers.load() + 1);
  CloseHandle(h);
  // The queue ended with its thread.
  EXPECT_FALSE(PostThreadMessageA(id, WM_APP, 1, 0));
}

struct Gate {
  std::atomic<bool> open{false};
  std::vector<MSG> got;
  std::atomic<bool> done{false};
};

// Waits for the gate, then reads what is queued, in order, until WM_QUIT.
DWORD DrainAfterGate(void* p) {
  auto* gate = static_cast<Gate*>(p);
  while (!gate->open) Sleep(1);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) gate->got.push_back(msg);
  gate->got.push_back(msg);  // the WM_QUIT itself
  gate->done = true;
  return 0;
}

TEST(MessageQueue, PostedMessagesKeepOrderAndQuitEndsTheLoop) {
  Gate gate;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, &DrainAfterGate, &gate, 0, &id);
  ASSERT_NE(h, nullptr);
  // Posting right after CreateThread works: the queue exists from the start.
  EXPECT_TRUE(PostThreadMessageA(id, WM_APP, 10002, 7));
  EXPECT_TRUE(PostThreadMessageA(id, WM_APP + 1, 2, -3));
  EXPECT_TRUE(PostThreadMessageA(id, WM_QUIT, 5, 0));
  gate.open = true;
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  CloseHandle(h);
  ASSERT_EQ(gate.got.size(), 3u);
  EXPECT_EQ(gate.got[0].message, WM_APP);
  EXPECT_EQ(gate.got[0].wParam, 10002u);
  EXPECT_EQ(gate.got[0].lParam, 7);
  EXPECT_EQ(gate.got[1].message, WM_APP + 1);
  EXPECT_EQ(gate.got[1].lParam, -3);
  EXPECT_EQ(gate.got[2].message, WM_QUIT);
  EXPECT_EQ(gate.got[2].wParam, 5u);
}

TEST(MessageQueue, FullQueueRefusesFurtherPosts) {
  Gate gate;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, &DrainAfterGate, &gate, 0, &id);
  ASSERT_NE(h, nullptr);
  for (unsigned i = 0; i < kMaxPostedMessages; ++i) ASSERT_TRUE(PostThreadMessageA(id, WM_APP, i, 0)) << i;
  EXPECT_FALSE(PostThreadMessageA(id, WM_APP, 0, 0));
  gate.open = true;
  // Once drained there is room again.
  for (int i = 0; i < 2000 && !PostThreadMessageA(id, WM_QUIT, 0, 0); ++i) Sleep(1);
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  CloseHandle(h);
  ASSERT_GE(gate.got.size(), kMaxPostedMessages);
  for (unsigned i = 0; i < kMaxPostedMessages; ++i) ASSERT_EQ(gate.got[i].wParam, i);
}

TEST(MessageQueue, PostToUnknownThreadFails) {
  EXPECT_FALSE(PostThreadMessageA(0, WM_APP, 0, 0));
  EXPECT_FALSE(PostThreadMessageA(0xFFFFFFF0u, WM_APP, 0, 0));
}

std::atomic<int> g_callbackCalls{0};
void OnTimer(HWND, UINT message, UINT_PTR, DWORD) {
  if (message == WM_TIMER) ++g_callbackCalls;
}

// The rest runs on the test's own thread, whose queue appears on first use.
TEST(MessageQueue, TimersDoNotPileUpAndCanBeResetAndKilled) {
  MSG msg;
  UINT_PTR t = SetTimer(nullptr, 0, 10, &OnTimer);
  ASSERT_NE(t, 0u);
  Sleep(120);  // a dozen periods pass unread
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.wParam, t);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));  // only one was waiting

  g_callbackCalls = 0;
  ASSERT_GT(GetMessageA(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_TIMER);
  DispatchMessageA(&msg);
  EXPECT_EQ(g_callbackCalls.load(), 1);

  // Setting the same id again resets that timer instead of adding one.
  EXPECT_EQ(SetTimer(nullptr, t, 1000, nullptr), t);
  Sleep(50);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));

  EXPECT_TRUE(KillTimer(nullptr, t));
  EXPECT_FALSE(KillTimer(nullptr, t));
  EXPECT_EQ(SetTimer(reinterpret_cast<HWND>(1), 0, 10, nullptr), 0u);
}

TEST(MessageQueue, PostedMessagesComeBeforeTimersAndFiltersApply) {
  MSG msg;
  UINT_PTR t = SetTimer(nullptr, 0, 10, nullptr);
  Sleep(30);
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_APP + 5, 1, 0));
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_APP, 2, 0));
  // A filter on WM_APP skips the earlier WM_APP + 5 and the due timer.
  ASSERT_GT(GetMessageA(&msg, nullptr, WM_APP, WM_APP), 0);
  EXPECT_EQ(msg.wParam, 2u);
  ASSERT_GT(GetMessageA(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_APP + 5);
  ASSERT_GT(GetMessageA(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_TIMER);
  KillTimer(nullptr, t);

  PostQuitMessage(3);
  EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_EQ(GetMessageA(nullptr, nullptr, 0, 0), -1);
  EXPECT_EQ(GetMessageA(&msg, reinterpret_cast<HWND>(1), 0, 0), -1);
}

}  // namespace
