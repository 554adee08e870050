// Node memory of parsed and cloned documents comes in blocks of a few sizes
// (powers of two from 1 kB to 64 kB), each aligned to its size so a node
// finds its block's header from its own address and its block's size. A
// message gets a first block sized from its text; only big documents grow
// into 64 kB blocks. Released blocks are kept for the next document instead
// of going back to the C library, which would trim them from the thread's
// arena and fault fresh pages in for every message.
//
// Each thread keeps up to XmlBlocksPerThread(shift) blocks of each size,
// without a lock; a thread that ends frees them. Message-sized blocks are
// kept by the hundred: the socket thread takes back the documents of a few
// hundred released messages at a time, and with room for only a few dozen
// it would free most of their blocks to the heap and allocate them anew for
// the next read. Blocks that one thread releases while
// its cache is full go to a shared depot (kXmlBlocksShared of each size,
// under a lock), where a thread whose cache is empty finds them: messages
// are parsed on the socket thread and mostly released on the comms thread,
// so without the depot the socket thread would never see a block again.
// Beyond the caps, counted in blocks and in bytes, blocks go back to the
// heap, so memory stays bounded.
#pragma once

#include <cstddef>

constexpr unsigned kXmlBlockMinShift = 10;  // 1 kB
constexpr unsigned kXmlBlockMaxShift = 16;  // 64 kB
constexpr unsigned kXmlBlockSizes = kXmlBlockMaxShift - kXmlBlockMinShift + 1;
constexpr std::size_t kXmlBlockBytes = std::size_t{1} << kXmlBlockMaxShift;
constexpr std::size_t kXmlBlocksPerThread = 32;  // of each size above 4 kB
constexpr std::size_t kXmlSmallBlocksPerThread = 256;
constexpr unsigned kXmlSmallBlockMaxShift = 12;  // 4 kB
constexpr std::size_t XmlBlocksPerThread(unsigned shift) {
  return shift <= kXmlSmallBlockMaxShift ? kXmlSmallBlocksPerThread : kXmlBlocksPerThread;
}
constexpr std::size_t kXmlBlocksShared = 64;  // of each size
constexpr std::size_t kXmlBlockBytesPerThread = 2u << 20;
constexpr std::size_t kXmlBlockBytesShared = 4u << 20;

// The shift of the smallest block that holds `bytes` (at most kXmlBlockBytes).
constexpr unsigned XmlBlockShiftFor(std::size_t bytes) {
  unsigned shift = kXmlBlockMinShift;
  while (shift < kXmlBlockMaxShift && (std::size_t{1} << shift) < bytes) ++shift;
  return shift;
}

// A block of 2^shift bytes aligned to its size (shift between
// kXmlBlockMinShift and kXmlBlockMaxShift), or null when the heap has none
// (the heap's test hook refuses cached blocks too).
void* XmlBlockTake(unsigned shift = kXmlBlockMaxShift);
// Gives a block from XmlBlockTake back, with the shift it was taken with;
// null is ignored.
void XmlBlockGive(void* block, unsigned shift = kXmlBlockMaxShift);

// Texts too big to share a node block (a 64 kB message) get a buffer of their
// own; each thread keeps the last one released, up to kXmlSpareTextMax bytes,
// for the next such text. XmlTextTake gives a block of at least `bytes`
// (its true size in `*capacity`), or null; XmlTextGive takes it back.
// Longer texts are mapped in whole 2 MB units, which the kernel can back
// with huge pages, and each thread keeps the last one released, up to
// kXmlSpareLongTextMax bytes, its pages marked discardable: a big document
// is then copied into pages that are already there instead of faulting
// fresh ones in. XmlLongTextSpare is the size of the calling thread's, 0
// when it has none.
constexpr std::size_t kXmlSpareTextMax = 1u << 20;
constexpr std::size_t kXmlSpareLongTextMax = 64u << 20;
void* XmlTextTake(std::size_t bytes, std::size_t* capacity);
void XmlTextGive(void* block, std::size_t capacity);
std::size_t XmlLongTextSpare();

// The 2 MB units of big documents' node memory (XmlHeapMapLarge). Fresh
// units cost a page fault and the clearing of their pages, which for a big
// document is a good share of its parse, so each thread keeps up to
// kXmlUnitsPerThread of the units it releases mapped for its next big
// document; beyond that, and when the thread ends, they are unmapped. The
// cap holds an 11 MB document's nodes and those of its copy (the socket
// thread clones what it has just parsed): 39 units each on 64-bit builds
// (192 MB kept at most), fewer where pointers are half the size. A kept
// unit's pages are marked discardable, so the system can still take them
// back when memory runs short. Nothing is shared between threads: a unit is
// too big to be worth a lock.
constexpr std::size_t kXmlUnitsPerThread = sizeof(void*) >= 8 ? 96 : 64;
// A unit of kXmlLargeUnit bytes aligned to its size, or null. One that has
// been used before holds what was written into it, or zeros.
void* XmlUnitTake();
void XmlUnitGive(void* unit);
std::size_t XmlUnitsCachedOnThisThread();

// What the calling thread's cache and the depot hold (tests): blocks of one
// size, and bytes of all sizes.
std::size_t XmlBlocksCachedOnThisThread(unsigned shift = kXmlBlockMaxShift);
std::size_t XmlBlocksInDepot(unsigned shift = kXmlBlockMaxShift);
std::size_t XmlBlockBytesCachedOnThisThread();
std::size_t XmlBlockBytesInDepot();
