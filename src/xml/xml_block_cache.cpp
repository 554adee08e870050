#include "xml/xml_block_cache.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/memory.h"
#include "xml/xml_heap.h"

namespace {

struct ThreadCache {
  void* blocks[kXmlBlocksPerThread];
  std::size_t count = 0;
  void* spare = nullptr;
  std::size_t spareSize = 0;
  ~ThreadCache();
};

// Set once the thread's cache has been destroyed: a document released later
// in the thread's teardown (another thread-local's destructor) gives its
// blocks straight back to the heap instead of into a dead cache.
thread_local bool t_cacheGone = false;
thread_local ThreadCache t_cache;

std::mutex g_depotLock;
void* g_depot[kXmlBlocksShared];
std::size_t g_depotCount = 0;

ThreadCache::~ThreadCache() {
  for (std::size_t i = 0; i < count; ++i) AlignedFree(blocks[i]);
  count = 0;
  std::free(spare);
  spare = nullptr;
  t_cacheGone = true;
}

}  // namespace

void* XmlBlockTake() {
  if (XmlHeapRefuses()) return nullptr;
  if (!t_cacheGone) {
    ThreadCache& cache = t_cache;
    if (cache.count) return cache.blocks[--cache.count];
    std::lock_guard<std::mutex> lock(g_depotLock);
    if (g_depotCount) return g_depot[--g_depotCount];
  }
  return AlignedAlloc(kXmlBlockBytes, kXmlBlockBytes);
}

void XmlBlockGive(void* block) {
  if (!block) return;
  if (!t_cacheGone) {
    ThreadCache& cache = t_cache;
    if (cache.count < kXmlBlocksPerThread) {
      cache.blocks[cache.count++] = block;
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
  if (!t_cacheGone) {
    ThreadCache& cache = t_cache;
    if (cache.spare && cache.spareSize >= bytes) {
      void* block = cache.spare;
      *capacity = cache.spareSize;
      cache.spare = nullptr;
      cache.spareSize = 0;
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
  if (!t_cacheGone && capacity <= kXmlSpareTextMax) {
    ThreadCache& cache = t_cache;
    if (capacity >= cache.spareSize) {
      std::swap(block, cache.spare);
      cache.spareSize = capacity;
    }
  }
  std::free(block);
}

std::size_t XmlBlocksCachedOnThisThread() { return t_cacheGone ? 0 : t_cache.count; }

std::size_t XmlBlocksInDepot() {
  std::lock_guard<std::mutex> lock(g_depotLock);
  return g_depotCount;
}
