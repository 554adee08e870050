// The system's own clock under GetTickCount, for the platform's files only:
// milliseconds from an arbitrary start, 64 bits wide so that it never wraps
// and the tests' offset arithmetic (tick.cpp) is the same on every system.
#pragma once

#include <cstdint>

std::uint64_t MonotonicMilliseconds();
