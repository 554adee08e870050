// Module-wide state behind the exports, for the module's own code and tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/blob.h"
#include "relaycomms/exports.h"

// QueryTOVInterface calls minus KillInterface calls, over all kinds. Atomic
// so that the 0 -> 1 and 1 -> 0 steps are seen once each even if a host
// calls from several threads.
extern std::atomic<std::int32_t> g_nInterfaceCount;
