#include "platform/win32.h"

#include "platform/tick_source.h"

// GetTickCount64 does not wrap.
std::uint64_t MonotonicMilliseconds() { return GetTickCount64(); }
