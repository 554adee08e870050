// Node memory of parsed and cloned documents comes in blocks of one size,
// aligned to that size so a node finds its block's header from its own
// address. Released blocks are kept for the next document instead of going
// back to the C library, which would trim them from the thread's arena and
// fault fresh pages in for every message.
//
// Each thread keeps up to kXmlBlocksPerThread blocks of its own, without a
// lock; a thread that ends frees them. Blocks that one thread releases while
// its cache is full go to a shared depot (kXmlBlocksShared blocks, under a
// lock), where a thread whose cache is empty finds them: messages are parsed
// on the socket thread and mostly released on the comms thread, so without
// the depot the socket thread would never see a block again. Beyond both
// caps blocks go back to the heap, so memory stays bounded.
#pragma once

#include <cstddef>

constexpr std::size_t kXmlBlockBytes = 64 * 1024;
constexpr std::size_t kXmlBlocksPerThread = 32;  // 2 MB
constexpr std::size_t kXmlBlocksShared = 64;     // 4 MB

// A block of kXmlBlockBytes aligned to kXmlBlockBytes, or null when the heap
// has none (the heap's test hook refuses cached blocks too).
void* XmlBlockTake();
// Gives a block from XmlBlockTake back; null is ignored.
void XmlBlockGive(void* block);

// Texts too big to share a node block (a 64 kB message) get a buffer of their
// own; each thread keeps the last one released, up to kXmlSpareTextMax bytes,
// for the next such text. XmlTextTake gives a block of at least `bytes`
// (its true size in `*capacity`), or null; XmlTextGive takes it back.
constexpr std::size_t kXmlSpareTextMax = 1u << 20;
void* XmlTextTake(std::size_t bytes, std::size_t* capacity);
void XmlTextGive(void* block, std::size_t capacity);

// How many blocks the calling thread's cache and the depot hold (tests).
std::size_t XmlBlocksCachedOnThisThread();
std::size_t XmlBlocksInDepot();
