#include "platform/tick.h"

#include <time.h>

#include <atomic>
#include <cstdint>

namespace {

// Added to the real clock; moved only by the test hooks.
std::atomic<std::uint64_t> g_offset{0};

std::uint64_t RealMilliseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

DWORD GetTickCount() { return static_cast<DWORD>(RealMilliseconds() + g_offset.load(std::memory_order_relaxed)); }

void AdvanceTickCountForTest(DWORD milliseconds) { g_offset.fetch_add(milliseconds, std::memory_order_relaxed); }

void SetTickCountForTest(DWORD value) {
  // Unsigned arithmetic modulo 2^64: the low 32 bits of real + offset become value.
  std::uint64_t real = RealMilliseconds();
  std::uint64_t wanted = (real & ~std::uint64_t{0xFFFFFFFFu}) + value;
  g_offset.store(wanted - real, std::memory_order_relaxed);
}

void ResetTickCountForTest() { g_offset.store(0, std::memory_order_relaxed); }
