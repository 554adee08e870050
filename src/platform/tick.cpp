#include "platform/tick.h"

#include <atomic>
#include <cstdint>

#include "platform/tick_source.h"

// The tick count and its test hooks, the same on every system; only the
// clock under them is each system's. On Windows tick.h names this
// GetTickCount RelayTickCount, beside the system's own.
namespace {

// Added to the real clock; moved only by the test hooks.
std::atomic<std::uint64_t> g_offset{0};

}  // namespace

DWORD GetTickCount() {
  return static_cast<DWORD>(MonotonicMilliseconds() + g_offset.load(std::memory_order_relaxed));
}

void AdvanceTickCountForTest(DWORD milliseconds) { g_offset.fetch_add(milliseconds, std::memory_order_relaxed); }

void SetTickCountForTest(DWORD value) {
  // Unsigned arithmetic modulo 2^64: the low 32 bits of real + offset become value.
  std::uint64_t real = MonotonicMilliseconds();
  std::uint64_t wanted = (real & ~std::uint64_t{0xFFFFFFFFu}) + value;
  g_offset.store(wanted - real, std::memory_order_relaxed);
}

void ResetTickCountForTest() { g_offset.store(0, std::memory_order_relaxed); }
