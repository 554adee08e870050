// OutputDebugStringA: a second diagnostic channel beside the log sink. A
// host or a test installs a capture callback; the environment setting
// RELAYCOMMS_DEBUG_OUTPUT=stderr sends lines to standard error. On Windows
// every line also goes to the system's debugger output, as the name says;
// elsewhere lines go nowhere by default.
#pragma once

#include "platform/win32.h"

#include "relaycomms/debug_output.h"

#ifdef _WIN32
// The capture sits in front of the system call; this header comes after
// <windows.h>, whose own declaration is therefore untouched.
void RelayOutputDebugString(const char* text);
#define OutputDebugStringA RelayOutputDebugString
#else
void OutputDebugStringA(const char* text);
#endif

// Hands a non-null line to the capture callback and, when the setting asks,
// to standard error: what the call above does on every system before the
// system's own output.
void DeliverDebugOutput(const char* text);

// Installs (or with null removes) the capture callback; returns the previous.
RelayDebugOutputFn SetDebugOutputCapture(RelayDebugOutputFn fn, void* context);
