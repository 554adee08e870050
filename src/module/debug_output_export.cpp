// Hosts capture the module's debugger output through this export; inside
// the module the channel is the platform layer's OutputDebugStringA.
#include "platform/debug_output.h"

RC_EXPORT RelayDebugOutputFn SetDebugOutputCallback(RelayDebugOutputFn fn, void* context) {
  return SetDebugOutputCapture(fn, context);
}
