#include "module/comms_kinds.h"

#include "comms/CIRelayObject.h"
#include "module/comms_thread.h"

// The host holds the comms object as IRelayObject; the pointers handed out
// and taken back are that interface's.

void* CreateThreadedCommsObject() { return static_cast<IRelayObject*>(StartCommsThread()); }

void* CreateCommsObject() { return static_cast<IRelayObject*>(NewUnthreadedCommsObject()); }

void KillThreadedCommsObject(void* object) {
  if (object == nullptr) return;
  StopCommsThread(static_cast<CIRelayObject*>(static_cast<IRelayObject*>(object)));
}
