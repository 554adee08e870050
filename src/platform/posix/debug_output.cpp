#include "platform/debug_output.h"

// No system debugger output here: the capture and standard error are all.
void OutputDebugStringA(const char* text) {
  if (text) DeliverDebugOutput(text);
}
