// The comms thread's awake wait after a step that took messages over: the
// next wake-up is usually a few microseconds away, and waiting for it awake
// spares the socket thread a kernel wake-up and this thread the latency of
// one.
//
// The wait adapts to how soon the wake-up actually comes: one that came in
// time leaves room for twice the wait it took, one that did not halves the
// next. On a machine with more runnable threads than processors the socket
// thread is often not running to post the wake-up at all, and every wait in
// vain takes a processor from it or from the host; there the wait shrinks to
// a few pauses.
#pragma once

#include <algorithm>

#include "platform/thread.h"

class AwakeWait {
 public:
  // Bounds of one wait, in pauses of the processor.
  static constexpr int kMaxPauses = 2000;
  static constexpr int kMinPauses = 32;

  // Pauses until woken() is true or the budget is spent; true when woken.
  template <class Woken>
  bool Run(Woken&& woken) {
    int i = 0;
    while (i < budget_ && !woken()) {
      YieldProcessor();
      ++i;
    }
    if (i < budget_) {
      budget_ = std::min(kMaxPauses, std::max(budget_, 2 * i + kMinPauses));
      return true;
    }
    budget_ = std::max(kMinPauses, budget_ / 2);
    return false;
  }

  // The longest the next wait pauses.
  int Budget() const { return budget_; }

 private:
  int budget_ = kMaxPauses;
};
