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

struct ThreadCache {
  void* blocks[kXmlBlocksPerThread];
  std::size_t count = 0;
  void* spare = nullptr;
  std::size_t spareSize = 0;
  ~ThreadCache() {
    for (std::size_t i = 0; i < count; ++i) AlignedFree(blocks[i]);
    std::free(spare);
  }
};

// Put in a thread's slot once its cache has been destroyed: a document
// released later in the thread's teardown gives its blocks straight back to
// the heap instead of into a dead cache, and no new cache is made.
ThreadCache* const kCacheGone = reinterpret_cast<ThreadCache*>(static_cast<std::uintptr_t>(1));

void WINAPI DropCache(void* value);

ThreadSlot& CacheSlot() {
  static ThreadSlot* slot = new ThreadSlot(&DropCache);
  return *slot;
}

void WINAPI DropCache(void* value) {
  auto* cache = static_cast<ThreadCache*>(value);
  if (cache == kCacheGone) return;
  delete cache;
  CacheSlot().Set(kCacheGone);
}

// The calling thread's cache, made on first use; null once the thread is
// ending (or when no memory is left for it).
ThreadCache* Cache() {
  ThreadSlot& slot = CacheSlot();
  auto* cache = static_cast<ThreadCache*>(slot.Get());
  if (cache == kCacheGone) return nullptr;
  if (!cache) {
    cache = new (std::nothrow) ThreadCache;
    if (cache) slot.Set(cache);
  }
  return cache;
}

std::mutex g_depotLock;
void* g_depot[kXmlBlocksShared];
std::size_t g_depotCount = 0;

}  // namespace

void* XmlBlockTake() {
  if (XmlHeapRefuses()) return nullptr;
  if (ThreadCache* cache = Cache()) {
    if (cache->count) return cache->blocks[--cache->count];
    std::lock_guard<std::mutex> lock(g_depotLock);
    if (g_depotCount) return g_depot[--g_depotCount];
  }
  return AlignedAlloc(kXmlBlockBytes, kXmlBlockBytes);
}

void XmlBlockGive(void* block) {
  if (!block) return;
  if (ThreadCache* cache = Cache()) {
    if (cache->count < kXmlBlocksPerThread) {
      cache->blocks[cache->count++] = block;
      return;
    }
    std::lock_guard<std::mutex> lock(g_depotLock);
    if (g_depotCount < kXmlBlocksShared) {
      g_depot[g_depotCount++] = block;
      return;
    }
  }
  AlignedFree(block);
}

void* XmlTextTake(std::size_t bytes, std::size_t* capacity) {
  if (XmlHeapRefuses()) return nullptr;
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
  void* block = std::malloc(size);
  if (block) *capacity = size;
  return block;
}

void XmlTextGive(void* block, std::size_t capacity) {
  if (!block) return;
  if (capacity <= kXmlSpareTextMax) {
    if (ThreadCache* cache = Cache()) {
      if (capacity >= cache->spareSize) {
        std::swap(block, cache->spare);
        cache->spareSize = capacity;
      }
    }
  }
  std::free(block);
}

std::size_t XmlBlocksCachedOnThisThread() {
  auto* cache = static_cast<ThreadCache*>(CacheSlot().Get());
  return cache && cache != kCacheGone ? cache->count : 0;
}

std::size_t XmlBlocksInDepot() {
  std::lock_guard<std::mutex> lock(g_depotLock);
  return g_depotCount;
}
