// OutputDebugStringA: a second diagnostic channel beside the log sink. Lines
// go nowhere by default. A host or a test installs a capture callback; the
// environment setting RELAYCOMMS_DEBUG_OUTPUT=stderr sends them to standard
// error.
#pragma once

#include "platform/win32.h"

#include "relaycomms/debug_output.h"

void OutputDebugStringA(const char* text);

// Installs (or with null removes) the capture callback; returns the previous.
RelayDebugOutputFn SetDebugOutputCapture(RelayDebugOutputFn fn, void* context);
