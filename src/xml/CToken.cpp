#include "xml/CToken.h"

#include <cstring>

#include "relaycomms/xml.h"

CToken::CToken(const char* source, char delimiter, bool quoteMode)
    : m_pszSource(source ? source : ""),
      m_cDelimiter(delimiter),
      m_bQuoteMode(quoteMode),
      m_szBuffer{},
      m_nTotal(0),
      m_nWindow(0),
      m_nOffset(0),
      m_nDelimiters(0),
      m_nTaken(0),
      m_pNext(m_szBuffer) {
  std::size_t length = std::strlen(m_pszSource);
  // Paths beyond 2 GB are not paths; treat them as one section too many.
  if (length > 0x7FFFFFFF) throw static_cast<const char*>(kXmlErrorTokenTooLong);
  m_nTotal = static_cast<std::int32_t>(length);
  if (m_nTotal > 0) FillWindow();
}

// A window never ends in the middle of a section. When the source goes on
// beyond the 512 characters at hand, the window is either exactly those 512
// characters (the next source character is a delimiter, so the last section
// is whole) or cut just behind the last delimiter it holds; the rest of the
// cut section starts the next window. So every section of up to 512
// characters comes out whole, and only a longer one is refused.
void CToken::FillWindow() {
  std::int32_t left = m_nTotal - m_nOffset;
  std::int32_t length = left < kWindow ? left : kWindow;
  const char* from = m_pszSource + m_nOffset;
  if (length < left) {
    bool inQuotes = false;
    std::int32_t lastDelimiter = -1;
    for (std::int32_t i = 0; i < length; ++i) {
      if (from[i] == '"') {
        inQuotes = !inQuotes;
      } else if (from[i] == m_cDelimiter && !(m_bQuoteMode && inQuotes)) {
        lastDelimiter = i;
      }
    }
    bool endsAtDelimiter = from[length] == m_cDelimiter && !(m_bQuoteMode && inQuotes);
    if (!endsAtDelimiter) {
      if (lastDelimiter < 0) throw static_cast<const char*>(kXmlErrorTokenTooLong);
      length = lastDelimiter + 1;
    }
  }
  std::memcpy(m_szBuffer, from, static_cast<std::size_t>(length));
  m_szBuffer[length] = 0;
  m_nWindow = length;
  m_pNext = m_szBuffer;
  TokeniseBuffer();
}

void CToken::TokeniseBuffer() {
  m_nDelimiters = 0;
  m_nTaken = 0;
  bool inQuotes = false;
  for (std::int32_t i = 0; i < m_nWindow; ++i) {
    char c = m_szBuffer[i];
    if (c == '"') {
      inQuotes = !inQuotes;
    } else if (c == m_cDelimiter && !(m_bQuoteMode && inQuotes)) {
      m_szBuffer[i] = 0;
      ++m_nDelimiters;
    }
  }
}

const char* CToken::NextToken() {
  if (m_pNext - m_szBuffer >= m_nWindow && m_nOffset < m_nTotal) FillWindow();
  ++m_nTaken;
  char* token = m_pNext;
  std::int32_t length = static_cast<std::int32_t>(std::strlen(token));
  m_pNext += length + 1;
  m_nOffset += length + 1;
  return token;
}
