// The per-thread error number of the internet layer, for its parts that do
// not depend on how requests are carried (the address parser).
#pragma once

#include "platform/win32.h"

namespace internet_detail {

void SetLastError(DWORD error);

}  // namespace internet_detail
