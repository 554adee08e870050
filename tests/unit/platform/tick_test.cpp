#include <gtest/gtest.h>

#include "platform/tick.h"

namespace {

struct TickTest : ::testing::Test {
  void TearDown() override { ResetTickCountForTest(); }
};

TEST_F(TickTest, AdvanceMovesTimeForwardWithoutSleeping) {
  DWORD before = GetTickCount();
  AdvanceTickCountForTest(25001);
  DWORD after = GetTickCount();
  EXPECT_GE(after - before, 25001u);
  EXPECT_LT(after - before, 25001u + 1000u);  // only the hook moved it this far
}

TEST_F(TickTest, CounterWrapsAtThirtyTwoBitsAndDifferencesSurvive) {
  SetTickCountForTest(0xFFFFFF00u);
  DWORD before = GetTickCount();
  EXPECT_GE(before, 0xFFFFFF00u);
  AdvanceTickCountForTest(0x200);
  DWORD after = GetTickCount();
  EXPECT_LT(after, 0x1000u);  // wrapped past zero
  EXPECT_GE(after - before, 0x200u);
  EXPECT_LT(after - before, 0x200u + 1000u);
}

TEST_F(TickTest, ResetReturnsToTheRealClock) {
  DWORD real = GetTickCount();
  AdvanceTickCountForTest(1000000);
  ResetTickCountForTest();
  EXPECT_LT(GetTickCount() - real, 1000u);
}

}  // namespace
