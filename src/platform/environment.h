// GetEnvironmentVariableA, and the module's settings read through it. On
// Windows the system's call reads the process's environment block as it is
// now, which is what a host changes with SetEnvironmentVariable; the C
// runtime's copy behind getenv is taken at start-up and misses such changes.
// Elsewhere there is only the one environment, which getenv reads.
#pragma once

#include <string>

#include "platform/win32.h"

#ifndef _WIN32
// The variable's value and its length without the terminator; 0 when it is
// unset or empty. A buffer too small for it (or null) gets nothing, and the
// result is then the size needed, terminator included.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
#endif

// A setting of the module's from the environment; empty when unset or empty.
std::string EnvironmentSetting(const char* name);
