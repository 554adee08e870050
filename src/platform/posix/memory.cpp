/*
 * Hands out anonymous page mappings whose start lies on a requested power-of-two boundary, and
 * releases or discards them by address and size.
 */
#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

void* MapAlignedPages(std::size_t size, std::size_t alignment) {
  // Map one alignment more than asked and trim to the boundary.
  std::size_t span = size + alignment;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  // The mask needs a power-of-two alignment. With start 0x7000 and alignment 0x4000 this gives
  // 0x8000; 0x1000 bytes go at the front and 0x3000 at the back.
  std::uintptr_t aligned = (start + alignment - 1) & ~(alignment - 1);
  if (aligned > start) munmap(raw, aligned - start);
  std::uintptr_t tail = aligned + size;
  if (start + span > tail) munmap(reinterpret_cast<void*>(tail), start + span - tail);
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void UnmapAlignedPages(void* block, std::size_t size) {
  if (block) munmap(block, size);
}

void DiscardAlignedPages(void* block, std::size_t size) {
#ifdef MADV_FREE
  if (block) madvise(block, size, MADV_FREE);
#else
  (void)block;
  (void)size;
#endif
}
