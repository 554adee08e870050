// Memory with an alignment beyond what malloc promises.
#pragma once

#include <cstddef>
#include <cstdlib>

#ifdef _WIN32
#include <malloc.h>
#endif

// `size` bytes of zeroed, readable and writable memory straight from the
// system, in whole pages, whose address is a multiple of `alignment` (a power
// of two of at least 64 KB). On Linux the kernel is asked to back the block
// with huge pages. Null when the system has no memory left.
void* MapAlignedPages(std::size_t size, std::size_t alignment);
// Gives back a block from MapAlignedPages; `size` as it was asked for.
void UnmapAlignedPages(void* block, std::size_t size);
// Tells the system that the contents of pages of such a block are no longer
// needed: it may take the pages back when it runs short of memory, and one
// taken back reads as zeros when it is next touched. Until then the pages
// stay where they are and cost nothing to write again.
void DiscardAlignedPages(void* block, std::size_t size);

// A heap block whose address is a multiple of `alignment` (a power of two);
// `size` a multiple of it. Released with AlignedFree only: Windows keeps such
// blocks apart from those free() takes.
inline void* AlignedAlloc(std::size_t alignment, std::size_t size) {
#ifdef _WIN32
  return _aligned_malloc(size, alignment);
#else
  return std::aligned_alloc(alignment, size);
#endif
}

inline void AlignedFree(void* block) {
#ifdef _WIN32
  _aligned_free(block);
#else
  std::free(block);
#endif
}
