#include "platform/memory.h"

#include <cstdint>

#include "platform/win32.h"

void* MapAlignedPages(std::size_t size, std::size_t alignment) {
  // A reservation cannot be trimmed, so find an aligned address inside a
  // larger one, give that back and take the aligned part alone. Another
  // thread may take the address in between; then look again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    void* probe = VirtualAlloc(nullptr, size + alignment, MEM_RESERVE, PAGE_NOACCESS);
    if (!probe) return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(probe);
    std::uintptr_t aligned = (start + alignment - 1) & ~(alignment - 1);
    VirtualFree(probe, 0, MEM_RELEASE);
    void* block = VirtualAlloc(reinterpret_cast<void*>(aligned), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block) return block;
  }
  return nullptr;
}

void UnmapAlignedPages(void* block, std::size_t) {
  if (block) VirtualFree(block, 0, MEM_RELEASE);
}

void DiscardAlignedPages(void* block, std::size_t size) {
  // The pages stay committed; their contents may go instead of to the page file.
  if (block) VirtualAlloc(block, size, MEM_RESET, PAGE_READWRITE);
}
