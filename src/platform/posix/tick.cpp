/*
 * Reads the monotonic clock in whole milliseconds, unaffected by changes to the wall clock.
 */
#include <time.h>

#include "platform/tick_source.h"

std::uint64_t MonotonicMilliseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}
