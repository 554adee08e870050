#include "platform/cpu.h"

// MinGW-w64's compiler assumes 32-byte alignment for 256-bit values it spills
// to the stack, which the Windows x64 convention does not give: such code
// could fault, so it is not used here.
bool CpuHasWideVectors() { return false; }
