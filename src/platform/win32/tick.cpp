#include "platform/tick.h"

#include <atomic>
#include <cstdint>

namespace {

// Added to the real clock; moved only by the test hooks.
std::atomic<std::uint64_t> g_offset{0};

// GetTickCount64 does not wrap, so the offset arithmetic below stays the
// same as on a 64-bit monotonic clock.
std::uint64_t RealMilliseconds() { return GetTickCount64(); }

}  // namespace

DWORD RelayTickCount() {
  return static_cast<DWORD>(RealMilliseconds() + g_offset.load(std::memory_order_relaxed));
}

void AdvanceTickCountForTest(DWORD milliseconds) { g_offset.fetch_add(milliseconds, std::memory_order_relaxed); }

void SetTickCountForTest(DWORD value) {
  // Unsigned arithmetic modulo 2^64: the low 32 bits of real + offset become value.
  std::uint64_t real = RealMilliseconds();
  std::uint64_t wanted = (real & ~std::uint64_t{0xFFFFFFFFu}) + value;
  g_offset.store(wanted - real, std::memory_order_relaxed);
}

void ResetTickCountForTest() { g_offset.store(0, std::memory_order_relaxed); }
