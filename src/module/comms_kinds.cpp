#include "module/comms_kinds.h"

// The comms object is not part of this build yet: both kinds give null, which
// the host sees as a failed creation.

void* CreateThreadedCommsObject() {
  LogLine("QueryTOVInterface: no comms object in this build (kind 22)\n");
  return nullptr;
}

void* CreateCommsObject() {
  LogLine("QueryTOVInterface: no comms object in this build (kind 32)\n");
  return nullptr;
}

void KillThreadedCommsObject(void* object) {
  if (object) LogLine("KillInterface: no comms object in this build (kind 22)\n");
}
