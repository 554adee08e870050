#include "platform/win32.h"

// Taken before the header below renames the call to the capturing one.
namespace {
void SystemDebugOutput(const char* text) { ::OutputDebugStringA(text); }
}  // namespace

#include "platform/debug_output.h"

void RelayOutputDebugString(const char* text) {
  if (!text) return;
  DeliverDebugOutput(text);
  SystemDebugOutput(text);
}
