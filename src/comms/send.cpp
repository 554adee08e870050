// Sending with its trace, token substitution from the object's own document,
// and connecting to a random port of a range.
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "base/log.h"
#include "comms/CIRelayObject.h"
#include "comms/CIZELCommsHandler.h"
#include "platform/tick.h"

void CIRelayObject::SendXML(std::uint32_t id, IXMLParser* message, relaycomms::rc_bool withRootTag) {
  if (message == nullptr) {
    LogLine("CIRelayObject::SendXML refused: no message\n");
    return;
  }
  if (GetState() != kStateConnected) return;
  LogLevel(kLogLevelTrace, "Send -->");
  LogLevel(kLogLevelTrace, "<<%d>>", static_cast<int>(id));
  LogXml(message);
  LogLevel(kLogLevelTrace, "\n");
  CriticalSectionLock lock(&m_csMessages);
  // The state may have changed since the check; the socket is looked at again
  // under the lock that guards its replacement.
  if (m_pcSocket == nullptr || m_pcSocket->m_bSendsStopped) return;
  m_dwLastActivity = GetTickCount();
  m_pcSocket->SendXML(id, message, withRootTag != 0);
}

void CIRelayObject::SendText(std::uint32_t id, const char* text) {
  if (GetState() != kStateConnected) return;
  LogLine("Send -->");
  if (text == nullptr) text = "";
  CriticalSectionLock lock(&m_csMessages);
  if (m_pcSocket == nullptr || m_pcSocket->m_bSendsStopped) return;
  m_dwLastActivity = GetTickCount();
  m_pcSocket->SendText(id, text);
}

void CIRelayObject::AddSubstitution(const char* token, const char* path) {
  if (token == nullptr || path == nullptr) {
    LogLine("CIRelayObject::AddSubstitution refused: missing token or path\n");
    return;
  }
  if (std::strlen(token) > 255 || std::strlen(path) > 255) {
    LogLine("CIRelayObject::AddSubstitution refused: token or path longer than 255 characters\n");
    return;
  }
  auto* node = new (std::nothrow) SubstitutionNode{};
  if (node == nullptr) return;
  node->next = nullptr;
  std::strcpy(node->szToken, token);
  std::strcpy(node->szPath, path);
  CriticalSectionLock lock(&m_csSubstitutions);
  SubstitutionNode** tail = &m_pSubstitutions;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
}

// Replaces every occurrence of token by value, left to right, never searching
// inside an inserted value. A replacement that would make the text exceed
// capacity (terminator included) stops the replacing for this token.
static bool ReplaceInPlace(char* text, std::size_t capacity, const char* token, const char* value) {
  if (text == nullptr || token == nullptr || *text == '\0' || *token == '\0') return true;
  const std::size_t tokenLen = std::strlen(token);
  const std::size_t valueLen = std::strlen(value);
  std::size_t length = std::strlen(text);
  std::size_t pos = 0;
  while (pos < length) {
    char* hit = std::strstr(text + pos, token);
    if (hit == nullptr) break;
    std::size_t at = static_cast<std::size_t>(hit - text);
    std::size_t newLength = length - tokenLen + valueLen;
    if (newLength + 1 > capacity) return false;
    std::memmove(text + at + valueLen, text + at + tokenLen, length - at - tokenLen + 1);
    std::memcpy(text + at, value, valueLen);
    length = newLength;
    pos = at + valueLen;
  }
  return true;
}

void CIRelayObject::ApplySubstitutions(char* text) { ApplySubstitutions(text, kSubstitutionBufferSize); }

void CIRelayObject::ApplySubstitutions(char* text, std::size_t capacity) {
  if (text == nullptr) {
    LogLine("CIRelayObject::ApplySubstitutions refused: no text\n");
    return;
  }
  // The list is walked under its lock; values are looked up in the object's
  // own document, which only host threads touch.
  CriticalSectionLock lock(&m_csSubstitutions);
  for (SubstitutionNode* n = m_pSubstitutions; n != nullptr; n = n->next) {
    const char* value = m_cParser.GetTextDefault(n->szPath, "");
    if (value == nullptr) value = "";
    // The value may live in a node buffer that the next lookup reuses.
    std::string copy(value);
    if (!ReplaceInPlace(text, capacity, n->szToken, copy.c_str()))
      LogPrintf("CIRelayObject::ApplySubstitutions - text would exceed %u bytes, token left in place\n",
                static_cast<unsigned>(capacity));
  }
}

namespace {
std::atomic<std::uint32_t> g_dwRandomState{0};

// Seeded with the tick count when the module is loaded.
struct RandomSeeder {
  RandomSeeder() { g_dwRandomState = GetTickCount(); }
} g_cRandomSeeder;
}  // namespace

void SeedRandom(std::uint32_t seed) { g_dwRandomState = seed; }

std::uint32_t RandomInRange(std::uint32_t low, std::uint32_t high) {
  std::uint32_t tick = GetTickCount();
  std::uint32_t state = g_dwRandomState.load();
  std::uint32_t next;
  // One atomic step per draw, so concurrent callers never lose an update or
  // read a torn state.
  do {
    next = state * 214013u + tick;
  } while (!g_dwRandomState.compare_exchange_weak(state, next));
  return low + next % (high - low);
}

std::uint32_t CIRelayObject::ConnectRandomPort(const char* host, std::uint32_t low, std::uint32_t high) {
  if (high <= low) {
    LogPrintf("CIRelayObject::ConnectRandomPort refused: range %u to %u is empty\n", static_cast<unsigned>(low),
              static_cast<unsigned>(high));
    return 0;
  }
  DWORD previous;
  {
    CriticalSectionLock lock(&m_csMessages);
    m_nPortHigh = high;
    m_nPortLow = low;
    m_bRandomPort = 1;
    previous = m_nPort;
  }
  std::uint32_t port = RandomInRange(low, high);
  if (static_cast<std::int32_t>(high - low) > 2) {
    // The generator can settle on one value (a state of 0 with a tick count
    // of 0 stays 0), so the redraws are bounded and the next port in the
    // range is taken after that.
    for (int tries = 0; port == previous && tries < 64; ++tries) port = RandomInRange(low, high);
    if (port == previous) port = low + (port - low + 1) % (high - low);
  }
  return Connect(host, port);
}
