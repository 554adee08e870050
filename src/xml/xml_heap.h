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

// Test hook: the next `allowed` allocations succeed, every later one fails,
// until the hook is cleared with a negative value.
void XmlHeapFailAfter(long allowed);
