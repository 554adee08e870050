// Cuts a text at a delimiter into its sections without touching the heap:
// the text is copied into a window of up to 512 characters at a time and the
// delimiters in that copy become terminators. Paths ("a/b/c") are split with
// it. Throws kXmlErrorTokenTooLong for a section longer than the window.
#pragma once

#include <cstdint>

class CToken {
 public:
  static constexpr int kWindow = 512;

  // The source must stay unchanged while tokens are taken.
  CToken(const char* source, char delimiter, bool quoteMode);

  bool MoreTokens() const { return m_nOffset < m_nTotal; }
  // Only while MoreTokens(); valid until the next call.
  const char* NextToken();

 private:
  void FillWindow();
  void TokeniseBuffer();

  const char* m_pszSource;
  char m_cDelimiter;
  bool m_bQuoteMode;
  char m_szBuffer[kWindow + 1];
  std::int32_t m_nTotal;
  std::int32_t m_nWindow;
  std::int32_t m_nOffset;
  std::int32_t m_nDelimiters;
  std::int32_t m_nTaken;
  char* m_pNext;
};
