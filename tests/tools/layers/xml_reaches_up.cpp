// Compiled with the xml layer's include path: the comms object's header is
// above it and must not be found.
#include "comms/CIRelayObject.h"
