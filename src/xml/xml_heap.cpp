/*
 * Puts one process-wide allowance counter in front of the C heap and the aligned page mapping, so
 * each new, grown or mapped block first asks whether it must fail. Releases never consult it.
 */
#include "xml/xml_heap.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "platform/memory.h"

namespace {

std::atomic<long> g_allowed{-1};

bool Refuse() {
  long left = g_allowed.load(std::memory_order_relaxed);
  if (left < 0) return false;
  // A failed exchange reloads left, so two threads never spend the same allowance. With 1 allowed,
  // the first call returns false and the second true.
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
  return MapAlignedPages(size, kXmlLargeUnit);
}

void XmlHeapUnmapLarge(void* block, std::size_t size) {
  if (!block) return;
  // Must round exactly as the mapping did.
  size = (size + kXmlLargeUnit - 1) / kXmlLargeUnit * kXmlLargeUnit;
  UnmapAlignedPages(block, size);
}

void XmlHeapFailAfter(long allowed) { g_allowed.store(allowed); }

bool XmlHeapRefuses() { return Refuse(); }
