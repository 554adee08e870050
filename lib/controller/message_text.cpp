#include "message_text.h"

#include <cstring>

#include "relaycomms/xml.h"

bool CompactMessageText(IXMLParser* message, std::string* text) {
  char* buffer = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t length = 0;
  bool ok;
  // The writer reports a buffer that cannot grow by throwing; the block it
  // had by then is still ours to release.
  try {
    ok = message->GetXML(buffer, capacity, length, 1, 0, 1, 0, nullptr) != 0;
  } catch (...) {
    ok = false;
  }
  if (ok && buffer) text->assign(buffer, strnlen(buffer, length));
  message->FreeMemory(buffer);
  return ok;
}
