// g_csComms, the module-wide comms lock. The XML node's text operations take
// it, and they can run before the first object is created and after the last
// one is killed (a host may keep a parser copy around), so the lock itself
// always exists: it is initialised statically and never destroyed. The
// exports' "create" and "delete" steps keep their log lines and the count of
// live objects, but no longer decide whether the lock is usable.
#pragma once

#include "platform/sync.h"

extern CRITICAL_SECTION g_csComms;
