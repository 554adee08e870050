// GetTickCount: milliseconds since an arbitrary start, as a 32-bit value that
// wraps after about 49.7 days. Callers compare ticks by unsigned subtraction,
// which a wrap does not disturb.
//
// Tests move the clock forward instead of sleeping (a 25-second time-out is
// tested in microseconds). The offset is process-wide and only affects
// GetTickCount; Sleep, waits and timers keep real time.
#pragma once

#include "platform/win32.h"

#ifdef _WIN32
// The system's clock plus the tests' offset. The module's code keeps calling
// it GetTickCount; this header comes after <windows.h>, whose own
// declaration is therefore untouched.
DWORD RelayTickCount();
#define GetTickCount RelayTickCount
#else
DWORD GetTickCount();
#endif

// Test hooks.
void AdvanceTickCountForTest(DWORD milliseconds);
// The next GetTickCount returns about `value` (used to test wrapping).
void SetTickCountForTest(DWORD value);
// Back to the real clock.
void ResetTickCountForTest();
