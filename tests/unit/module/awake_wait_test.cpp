#include "module/awake_wait.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// A wake-up that comes after `after` looks (never, for a negative count);
// counts the looks.
struct WakeAfter {
  int after;
  int looks = 0;
  bool operator()() { return ++looks > after && after >= 0; }
};

TEST(AwakeWaitTest, WaitsInVainShrinkToTheFloorAndNeverPauseBeyondTheirBudget) {
  AwakeWait wait;
  int budget = wait.Budget();
  EXPECT_EQ(budget, AwakeWait::kMaxPauses);
  for (int i = 0; i < 20; ++i) {
    WakeAfter never{-1};
    EXPECT_FALSE(wait.Run(never));
    EXPECT_EQ(never.looks, budget);
    EXPECT_LE(wait.Budget(), budget);
    EXPECT_GE(wait.Budget(), AwakeWait::kMinPauses);
    budget = wait.Budget();
  }
  EXPECT_EQ(wait.Budget(), AwakeWait::kMinPauses);
}

TEST(AwakeWaitTest, WakeUpsInTimeGrowTheBudgetBackUpToItsBound) {
  AwakeWait wait;
  for (int i = 0; i < 20; ++i) {
    WakeAfter never{-1};
    wait.Run(never);
  }
  // Woken at the last look the budget allows, again and again: the budget
  // doubles each time and stops at its bound.
  for (int i = 0; i < 20; ++i) {
    int before = wait.Budget();
    WakeAfter late{before - 1};
    EXPECT_TRUE(wait.Run(late));
    EXPECT_EQ(late.looks, before);
    EXPECT_EQ(wait.Budget(), std::min(AwakeWait::kMaxPauses, 2 * (before - 1) + AwakeWait::kMinPauses));
  }
  EXPECT_EQ(wait.Budget(), AwakeWait::kMaxPauses);
  // Already woken: no pause, and the budget stays.
  WakeAfter now{0};
  EXPECT_TRUE(wait.Run(now));
  EXPECT_EQ(now.looks, 1);
  EXPECT_EQ(wait.Budget(), AwakeWait::kMaxPauses);
}

}  // namespace
