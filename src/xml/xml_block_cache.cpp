/*
 * Recycles the memory of XML documents: blocks of power-of-two sizes, text buffers and large
 * units. A request looks in the calling thread's own cache first, which needs no lock; blocks then
 * try a depot shared by the threads under a mutex, and what is still unmet goes to the heap or the
 * page mapper. Giving memory back takes the same path, with limits at each level deciding what is
 * kept. Texts and units skip the depot. Callers must return memory with the same shift or capacity
 * it was taken with, since that selects the shelf and the way it is freed.
 */
#include "xml/xml_block_cache.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "platform/memory.h"
#include "platform/thread_slot.h"
#include "xml/xml_heap.h"

namespace {

// Blocks of one size: a stack of up to `kCap`.
template <std::size_t kCap>
struct Shelf {
  // Entries below `count` are valid; the last one given is the first taken.
  void* blocks[kCap];
  std::size_t count = 0;
};

struct ThreadCache {
  Shelf<kXmlSmallBlocksPerThread> shelves[kXmlBlockSizes];
  // Sum of the block sizes on `shelves` only; the spares and units are not counted.
  std::size_t bytes = 0;
  void* spare = nullptr;
  std::size_t spareSize = 0;
  void* longSpare = nullptr;
  std::size_t longSpareSize = 0;
  Shelf<kXmlUnitsPerThread> units;
  // Each kind goes back through the counterpart of the call that allocated it, so the kinds must
  // not be mixed.
  ~ThreadCache() {
    for (auto& shelf : shelves) {
      for (std::size_t i = 0; i < shelf.count; ++i) AlignedFree(shelf.blocks[i]);
    }
    std::free(spare);
    UnmapAlignedPages(longSpare, longSpareSize);
    for (std::size_t i = 0; i < units.count; ++i) XmlHeapUnmapLarge(units.blocks[i], kXmlLargeUnit);
  }
};

// The calling thread's cache, made on first use; null once the thread is
// ending (a document released late in its teardown gives its blocks
// straight back to the heap), or when no memory is left for it.
ThreadCache* Cache() { return PerThreadObject<ThreadCache>::Get(); }

// The cache as it is, without making one (for the counters).
const ThreadCache* PeekCache() { return PerThreadObject<ThreadCache>::Peek(); }

// Lets blocks given back by one thread serve another. `lock` covers the shelves and `bytes`, which
// must change together.
struct Depot {
  std::mutex lock;
  Shelf<kXmlBlocksShared> shelves[kXmlBlockSizes];
  std::size_t bytes = 0;
};
Depot g_depot;

}  // namespace

// `shift` must be at least kXmlBlockMinShift, as the index is not checked. A recycled block still
// holds old contents.
void* XmlBlockTake(unsigned shift) {
  if (XmlHeapRefuses()) return nullptr;
  const std::size_t size = std::size_t{1} << shift;
  const unsigned index = shift - kXmlBlockMinShift;
  if (ThreadCache* cache = Cache()) {
    auto& shelf = cache->shelves[index];
    if (shelf.count) {
      cache->bytes -= size;
      return shelf.blocks[--shelf.count];
    }
    std::lock_guard<std::mutex> lock(g_depot.lock);
    auto& shared = g_depot.shelves[index];
    if (shared.count) {
      g_depot.bytes -= size;
      return shared.blocks[--shared.count];
    }
  }
  // The alignment equals the size: shift 12 gives 4096 bytes on a 4096-byte boundary.
  return AlignedAlloc(size, size);
}

void XmlBlockGive(void* block, unsigned shift) {
  if (!block) return;
  const std::size_t size = std::size_t{1} << shift;
  const unsigned index = shift - kXmlBlockMinShift;
  if (ThreadCache* cache = Cache()) {
    auto& shelf = cache->shelves[index];
    // The new block is included in the sum, so the byte limit holds after the push as well.
    if (shelf.count < XmlBlocksPerThread(shift) && cache->bytes + size <= kXmlBlockBytesPerThread) {
      shelf.blocks[shelf.count++] = block;
      cache->bytes += size;
      return;
    }
    std::lock_guard<std::mutex> lock(g_depot.lock);
    auto& shared = g_depot.shelves[index];
    if (shared.count < kXmlBlocksShared && g_depot.bytes + size <= kXmlBlockBytesShared) {
      shared.blocks[shared.count++] = block;
      g_depot.bytes += size;
      return;
    }
  }
  AlignedFree(block);
}

// `capacity` is written only on success and may exceed `bytes`; the caller has to keep it for
// XmlTextGive.
void* XmlTextTake(std::size_t bytes, std::size_t* capacity) {
  if (XmlHeapRefuses()) return nullptr;
  if (bytes > kXmlSpareTextMax) {
    ThreadCache* cache = Cache();
    if (cache && cache->longSpare && cache->longSpareSize >= bytes) {
      *capacity = cache->longSpareSize;
      // Must drop to 0 along with the pointer, because XmlTextGive compares against it to choose
      // which block to keep.
      cache->longSpareSize = 0;
      return std::exchange(cache->longSpare, nullptr);
    }
    std::size_t size = (bytes + kXmlLargeUnit - 1) / kXmlLargeUnit * kXmlLargeUnit;
    void* block = MapAlignedPages(size, kXmlLargeUnit);
    if (block) *capacity = size;
    return block;
  }
  if (ThreadCache* cache = Cache()) {
    if (cache->spare && cache->spareSize >= bytes) {
      void* block = cache->spare;
      *capacity = cache->spareSize;
      cache->spare = nullptr;
      cache->spareSize = 0;
      return block;
    }
  }
  // Whole pages, so that texts of nearby sizes can reuse one another's.
  std::size_t size = (bytes + 4095) / 4096 * 4096;
  // 5000 bytes become 8192. The rounded size must not pass kXmlSpareTextMax, or XmlTextGive would
  // unmap a malloc block; that limit therefore has to be a multiple of 4096.
  void* block = std::malloc(size);
  if (block) *capacity = size;
  return block;
}

void XmlTextGive(void* block, std::size_t capacity) {
  if (!block) return;
  if (capacity > kXmlSpareTextMax) {
    ThreadCache* cache = capacity <= kXmlSpareLongTextMax ? Cache() : nullptr;
    // The larger block stays. After the swaps `block` and `capacity` describe the former spare,
    // which is unmapped below: with 4 units kept and 6 given, the 4 go.
    if (cache && capacity >= cache->longSpareSize) {
      DiscardAlignedPages(block, capacity);
      std::swap(block, cache->longSpare);
      std::swap(capacity, cache->longSpareSize);
    }
    UnmapAlignedPages(block, capacity);
    return;
  }
  if (ThreadCache* cache = capacity <= kXmlSpareTextMax ? Cache() : nullptr) {
    if (capacity >= cache->spareSize) {
      // The old size need not be swapped out, since free takes none; with no earlier spare it gets
      // null, which is harmless.
      std::swap(block, cache->spare);
      cache->spareSize = capacity;
    }
  }
  std::free(block);
}

// A refusal is tested before the count drops, so the unit stays cached.
void* XmlUnitTake() {
  if (ThreadCache* cache = Cache()) {
    if (cache->units.count) {
      // A kept unit still counts as an allocation for the heap's test hook.
      if (XmlHeapRefuses()) return nullptr;
      return cache->units.blocks[--cache->units.count];
    }
  }
  return XmlHeapMapLarge(kXmlLargeUnit);
}

void XmlUnitGive(void* unit) {
  if (!unit) return;
  if (ThreadCache* cache = Cache()) {
    if (cache->units.count < kXmlUnitsPerThread) {
      DiscardAlignedPages(unit, kXmlLargeUnit);
      cache->units.blocks[cache->units.count++] = unit;
      return;
    }
  }
  XmlHeapUnmapLarge(unit, kXmlLargeUnit);
}

// Gives 0 both without a cache and without a spare; asking does not create the cache.
std::size_t XmlLongTextSpare() {
  const ThreadCache* cache = PeekCache();
  return cache ? cache->longSpareSize : 0;
}

std::size_t XmlUnitsCachedOnThisThread() {
  const ThreadCache* cache = PeekCache();
  return cache ? cache->units.count : 0;
}

std::size_t XmlBlocksCachedOnThisThread(unsigned shift) {
  const ThreadCache* cache = PeekCache();
  return cache ? cache->shelves[shift - kXmlBlockMinShift].count : 0;
}

// Even this read needs the lock, as other threads may be changing the count.
std::size_t XmlBlocksInDepot(unsigned shift) {
  std::lock_guard<std::mutex> lock(g_depot.lock);
  return g_depot.shelves[shift - kXmlBlockMinShift].count;
}

std::size_t XmlBlockBytesCachedOnThisThread() {
  const ThreadCache* cache = PeekCache();
  return cache ? cache->bytes : 0;
}

std::size_t XmlBlockBytesInDepot() {
  std::lock_guard<std::mutex> lock(g_depot.lock);
  return g_depot.bytes;
}
