// The compact XML text of a message (declarations, then the root element, no
// indentation), taken through the parser object's own table: the controller
// does not link the module.
#pragma once

#include <string>

class IXMLParser;

// False when the message has no text to give (no document, or its writer
// failed).
bool CompactMessageText(IXMLParser* message, std::string* text);
