// Object kinds 22 (comms object on its own comms thread) and 32 (comms
// object on the caller's thread), as the exports create and end them.
#pragma once

#include "base/log.h"

// Kind 22: starts the comms thread and returns its object, or null.
void* CreateThreadedCommsObject();
// Kind 32: a comms object made on the calling thread, or null.
void* CreateCommsObject();
// Kind 22: stops the object's comms thread, which destroys the object.
void KillThreadedCommsObject(void* object);
