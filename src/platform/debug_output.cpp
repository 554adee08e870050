#include "platform/debug_output.h"
#include "platform/environment.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// The receivers both systems share; the system's own debugger output, where
// there is one, comes after them (win32/debug_output.cpp).
namespace {

std::mutex g_debugMutex;
RelayDebugOutputFn g_debugFn = nullptr;
void* g_debugContext = nullptr;

bool ToStderr() {
  static const bool on = EnvironmentSetting("RELAYCOMMS_DEBUG_OUTPUT") == "stderr";
  return on;
}

}  // namespace

void DeliverDebugOutput(const char* text) {
  {
    std::lock_guard<std::mutex> lock(g_debugMutex);
    if (g_debugFn) g_debugFn(text, g_debugContext);
  }
  if (ToStderr()) std::fputs(text, stderr);
}

RelayDebugOutputFn SetDebugOutputCapture(RelayDebugOutputFn fn, void* context) {
  std::lock_guard<std::mutex> lock(g_debugMutex);
  RelayDebugOutputFn old = g_debugFn;
  g_debugFn = fn;
  g_debugContext = context;
  return old;
}
