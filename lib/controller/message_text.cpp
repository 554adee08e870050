#include "message_text.h"

// Until the parser object's interface is part of the build there is no text
// to take from a message; WriteXml then writes nothing.
bool CompactMessageText(IXMLParser* /*message*/, std::string* /*text*/) { return false; }
