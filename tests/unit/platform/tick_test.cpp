#include <gtest/gtest.h>

#include <chrono>

#include "platform/tick.h"

namespace {

// Real milliseconds since `start`, rounded up, plus one for the tick
// counter's own rounding: how far the real clock alone can have moved two
// readings taken since then.
DWORD RealMsSince(std::chrono::steady_clock::time_point start) {
  auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  return static_cast<DWORD>((us + 999) / 1000 + 1);
}

struct TickTest : ::testing::Test {
  void TearDown() override { ResetTickCountForTest(); }
};

TEST_F(TickTest, AdvanceMovesTimeForwardWithoutSleeping) {
  auto start = std::chrono::steady_clock::now();
  DWORD before = GetTickCount();
  AdvanceTickCountForTest(25001);
  DWORD after = GetTickCount();
  EXPECT_GE(after - before, 25001u);
  EXPECT_LE(after - before, 25001u + RealMsSince(start));  // only the hook moved it this far
}

TEST_F(TickTest, CounterWrapsAtThirtyTwoBitsAndDifferencesSurvive) {
  auto start = std::chrono::steady_clock::now();
  SetTickCountForTest(0xFFFFFF00u);
  DWORD before = GetTickCount();
  EXPECT_GE(before, 0xFFFFFF00u);
  AdvanceTickCountForTest(0x200);
  DWORD after = GetTickCount();
  EXPECT_LE(after, 0x100u + RealMsSince(start));  // wrapped past zero
  EXPECT_GE(after - before, 0x200u);
  EXPECT_LE(after - before, 0x200u + RealMsSince(start));
}

TEST_F(TickTest, ResetReturnsToTheRealClock) {
  auto start = std::chrono::steady_clock::now();
  DWORD real = GetTickCount();
  AdvanceTickCountForTest(1000000);
  ResetTickCountForTest();
  EXPECT_LE(GetTickCount() - real, RealMsSince(start));
}

}  // namespace
