// g_csComms, the module-wide comms lock, taken by the XML node's text
// operations. It is usable at any time the module's code can run, from
// before the first object is made until after the last one is killed (a
// host may keep a parser copy around): it is initialised statically, needs
// no set-up call and is never destroyed. It is recursive, so code under it
// may call back into operations that take it.
#pragma once

#include "platform/sync.h"

extern CRITICAL_SECTION g_csComms;
