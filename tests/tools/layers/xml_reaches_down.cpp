// Compiled with the xml layer's include path: its own headers and those of
// the base layer under it are found.
#include "base/comms_lock.h"
#include "platform/sync.h"
#include "xml/CXMLParser.h"
