/*
 * Runs a table of byte counts, rates and labels through the progress formatter and compares each
 * whole line exactly, so spacing and rounding are checked too.
 */
#include <gtest/gtest.h>

#include <string>

#include "progress.h"

namespace {

TEST(ProgressLine, ShowsBytesRateAndTimeLeft) {
  // The bar has 30 cells, so 50% fills 15. One third shows nine, matching 33 * 30 / 100 rounded
  // down.
  const std::string bar0 = "[" + std::string(30, '.') + "]   0%  ";
  const std::string bar50 = "[" + std::string(15, '#') + std::string(15, '.') + "]  50%  ";
  const std::string bar100 = "[" + std::string(30, '#') + "] 100%  ";
  struct Case {
    std::uint64_t received, expected;
    // Bytes per second; -1 means not measured yet, while 0 is a real rate that gives no estimate.
    // With 3 MiB left, 1024 B/s takes 3072 seconds, shown as 51:12, and half that rate takes 6144,
    // shown as 1:42:24.
    double rate;
    const char* label;
    std::string line;
  } cases[] = {
      // Size unknown: the count, and the rate once there is one.
      {0, 0, -1, "", "0 B"},
      {1536, 0, 512, "", "1.5 KiB  512 B/s"},
      // Rate not measured yet: no estimate.
      {0, 1000, -1, "", bar0 + "0 B / 1000 B"},
      {512 * 1024, 1024 * 1024, 64 * 1024, "", bar50 + "512.0 KiB / 1.0 MiB  64.0 KiB/s  0:08 left"},
      {50, 100, 0, "", bar50 + "50 B / 100 B  0 B/s  --:-- left"},
      {1ull << 30, 3ull << 30, 1024, "",
       "[#########.....................]  33%  1.00 GiB / 3.00 GiB  1.0 KiB/s  --:--"
       " left"},
      {3ull << 20, 6ull << 20, 1024, "", bar50 + "3.0 MiB / 6.0 MiB  1.0 KiB/s  51:12 left"},
      {3ull << 20, 6ull << 20, 512, "", bar50 + "3.0 MiB / 6.0 MiB  512 B/s  1:42:24 left"},
      // More than announced still reads as complete.
      {120, 100, 2000, "games/client.dll", bar100 + "120 B / 100 B  2.0 KiB/s  done  games/client.dll"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(relay::Progress::Format(c.received, c.expected, c.rate, c.label), c.line) << c.received;
}

}  // namespace
