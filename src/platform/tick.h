// GetTickCount: milliseconds since an arbitrary start, as a 32-bit value that
// wraps after about 49.7 days. Callers compare ticks by unsigned subtraction,
// which a wrap does not disturb.
//
// Tests move the clock forward instead of sleeping (a 25-second time-out is
// tested in microseconds). The offset is process-wide and only affects
// GetTickCount; Sleep, waits and timers keep real time.
#pragma once

#include "platform/win32.h"

DWORD GetTickCount();

// Test hooks.
void AdvanceTickCountForTest(DWORD milliseconds);
// The next GetTickCount returns about `value` (used to test wrapping).
void SetTickCountForTest(DWORD value);
// Back to the real clock.
void ResetTickCountForTest();
