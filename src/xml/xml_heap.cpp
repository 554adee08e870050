#include "xml/xml_heap.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

namespace {

std::atomic<long> g_allowed{-1};

bool Refuse() {
  long left = g_allowed.load(std::memory_order_relaxed);
  if (left < 0) return false;
  while (left > 0 && !g_allowed.compare_exchange_weak(left, left - 1)) {
  }
  return left == 0;
}

}  // namespace

void* XmlHeapAlloc(std::size_t size) {
  if (Refuse()) return nullptr;
  return std::malloc(size ? size : 1);
}

void* XmlHeapRealloc(void* block, std::size_t size) {
  if (Refuse()) return nullptr;
  return std::realloc(block, size ? size : 1);
}

void XmlHeapFree(void* block) { std::free(block); }

void* XmlHeapMapLarge(std::size_t size) {
  if (Refuse()) return nullptr;
  size = (size + kXmlLargeUnit - 1) / kXmlLargeUnit * kXmlLargeUnit;
  // Map one unit more than asked and trim to a 2 MB boundary.
  std::size_t span = size + kXmlLargeUnit;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  std::uintptr_t aligned = (start + kXmlLargeUnit - 1) & ~(kXmlLargeUnit - 1);
  if (aligned > start) munmap(raw, aligned - start);
  std::uintptr_t tail = aligned + size;
  if (start + span > tail) munmap(reinterpret_cast<void*>(tail), start + span - tail);
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void XmlHeapUnmapLarge(void* block, std::size_t size) {
  if (!block) return;
  size = (size + kXmlLargeUnit - 1) / kXmlLargeUnit * kXmlLargeUnit;
  munmap(block, size);
}

void XmlHeapFailAfter(long allowed) { g_allowed.store(allowed); }

bool XmlHeapRefuses() { return Refuse(); }
