// The module's general heap as the XML document uses it: every buffer that an
// XML operation hands out or grows (output buffers, decoded values, owned
// names and values, the parser's document copy) comes from here, so that a
// block from AllocateMemory can be grown by GetRawXML and released by
// FreeMemory whichever object handed it out.
#pragma once

#include <cstddef>

void* XmlHeapAlloc(std::size_t size);
void* XmlHeapRealloc(void* block, std::size_t size);
void XmlHeapFree(void* block);

// Large internal blocks (the node memory of big documents): mapped in
// 2 MB units, aligned so the kernel can back them with huge pages. `size` is
// rounded up to 2 MB; null when no memory is left.
void* XmlHeapMapLarge(std::size_t size);
void XmlHeapUnmapLarge(void* block, std::size_t size);
constexpr unsigned kXmlLargeUnitShift = 21;
constexpr std::size_t kXmlLargeUnit = std::size_t{1} << kXmlLargeUnitShift;

// Test hook: the next `allowed` allocations succeed, every later one fails,
// until the hook is cleared with a negative value.
void XmlHeapFailAfter(long allowed);
// Consumes one allowance of the hook: true when this allocation is to fail.
bool XmlHeapRefuses();
