// The module's second diagnostic channel: a few lines of the web transfer
// (and the XML node's sort trace) go to "debugger output" rather than to the
// log sink. They go nowhere unless the host installs a callback here, or the
// environment of the host process sets RELAYCOMMS_DEBUG_OUTPUT=stderr.
#pragma once

#include "relaycomms/types.h"

extern "C" {

// Receives each line exactly as the module wrote it (line feed included).
// It may be called from any of the module's threads, one call at a time.
typedef void(RC_CDECL* RelayDebugOutputFn)(const char* text, void* context);
typedef RelayDebugOutputFn(RC_CDECL* SetDebugOutputCallbackFn)(RelayDebugOutputFn fn, void* context);

}  // extern "C"

// Installs the callback (null removes it) and returns the previous one.
RC_EXPORT RelayDebugOutputFn RC_CDECL SetDebugOutputCallback(RelayDebugOutputFn fn, void* context);
