#include "xml/CXMLParser.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>

#include "base/log.h"
#include "xml/CToken.h"
#include "xml/xml_heap.h"
#include "xml/xml_number.h"

namespace {
// A host that passes no place for the value gets a refusal, not a write
// through a null pointer.
bool RefuseMissingOut(const char* operation) {
  LogPrintf("%s refused: no place for the value\n", operation);
  return false;
}
}  // namespace

namespace {

constexpr char kEmpty[] = "";
constexpr char kNoError[] = "No Error";

constexpr char kErrCreateEmpty[] = "CXMLParser::Create - XML may not be NULL or empty.";
constexpr char kErrCreateMemory[] =
    "CXMLParser::Create - Not enough memory available to store XML document.";
constexpr char kErrFragmentParams[] =
    "CXMLParser::CreateFromFragment - Parameters may not be NULL or empty.";
constexpr char kErrFragmentMemory[] =
    "CXMLParser::CreateFromFragment - Not enough memory available to store XML document.";

constexpr char kErrFirstChar[] = "Unexpected first char found. Expected char '<'.";
constexpr char kErrFragmentDeclaration[] = "Document fragments may not contain document attributes.";
constexpr char kErrAfterRoot[] = "Only whitespace is allowed after the end of the root element.";
constexpr char kErrDeclarationFormat[] = "Invalid document attribute element format.";
constexpr char kErrEnd[] = "Syntax error: Unexpected end of document.";
constexpr char kErrCharacter[] = "Syntax error: Unexpected character found.";
constexpr char kErrEmptyName[] = "Syntax error: Empty node name found.";
constexpr char kErrEmptyAttribute[] = "Syntax error: Empty attribute name.";
constexpr char kErrIllegalAttribute[] = "Syntax error: Illegal attribute name.";
// Inputs the dialect has no reading for; each ends the parse where it stands
// instead of leaving the reader in place.
constexpr char kErrMarkup[] = "Syntax error: Only comments may start with \"<!\" inside an element.";
constexpr char kErrEndTagFirst[] = "Syntax error: End tag found where the root element should start.";
constexpr char kErrDepth[] = "Syntax error: Elements nested too deeply.";
constexpr char kErrNodeMemory[] = "Not enough memory available to build the document tree.";

struct ParseFailure {
  const char* message;
};

[[noreturn]] void Fail(const char* message) { throw ParseFailure{message}; }

// Character classes of the readers' scans. Every scan also stops at the
// terminator, which the buffer always holds behind the text.
enum : std::uint8_t {
  kSpace = 1,       // skipped between items: tab, line feed, carriage return, space
  kNameEnd = 2,     // ends an element or declaration name
  kAttrStop = 4,    // ends (or spoils) an attribute name
  kTextStop = 8,    // needs a look inside text: "<", line feed, tab, carriage return
  kValueStop = 16,  // ends an attribute value
  kTextEnd = 32,    // ends text: "<"
};

struct CharClasses {
  std::uint8_t of[256];
  constexpr CharClasses() : of{} {
    for (unsigned char c : {'\t', '\n', '\r', ' '}) of[c] |= kSpace;
    for (unsigned char c : {'\t', '\n', '\r', ' ', '/', '>', '\0'}) of[c] |= kNameEnd;
    for (unsigned char c : {'=', '/', '<', '>', '\0'}) of[c] |= kAttrStop;
    for (unsigned char c : {'<', '\n', '\t', '\r', '\0'}) of[c] |= kTextStop;
    for (unsigned char c : {'"', '\0'}) of[c] |= kValueStop;
    for (unsigned char c : {'<', '\0'}) of[c] |= kTextEnd;
  }
};
constexpr CharClasses kChars;

inline bool Is(char c, std::uint8_t cls) { return kChars.of[static_cast<unsigned char>(c)] & cls; }

// The first character at or after p of the class `cls` (which always holds
// the terminator), four characters a step. Each character is read only once
// the ones in front of it are known not to stop the scan, so nothing behind
// the terminator is ever read.
inline __attribute__((always_inline)) char* ScanTo(char* p, std::uint8_t cls) {
  for (;;) {
    if (Is(p[0], cls)) return p;
    if (Is(p[1], cls)) return p + 1;
    if (Is(p[2], cls)) return p + 2;
    if (Is(p[3], cls)) return p + 3;
    p += 4;
  }
}

}  // namespace

// The readers of one parse: a position in the buffer, the line and column,
// and the two roots they fill. Everything past `end` (one behind the
// buffer's terminator) is out of reach.
template <bool kTrack>
class CXMLReader {
 public:
  CXMLReader(CXMLParser& parser, bool fragment)
      : parser_(parser),
        pos_(parser.m_pszBuffer),
        end_(parser.m_pszBuffer + parser.m_dwBufferLength),
        fragment_(fragment) {}

  bool Run();
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;

 private:
  // The scans take and return the position, so the hot paths keep it in a
  // register; the member `pos_` is brought up to date around the readers
  // that work on it.
  char* SkipWhitespace(char* p);
  void SkipWhitespace() { pos_ = SkipWhitespace(pos_); }
  bool Expect(const char* literal, std::size_t length, bool required);
  char* ReadNodeName(char* p);
  void ReadNodeName() { pos_ = ReadNodeName(pos_); }
  char* ParseAttributes(CXMLNode* node, bool declaration, char* p);
  bool ParseDeclaration();
  bool ParseComment(char*& start, char*& stop);
  bool ParseElement(CXMLNode* node, bool createChild, std::uint32_t level);
  char* ParseText(char* p, char*& start, char*& stop, bool& found);
  bool ParseText(char*& start, char*& stop) {
    bool found;
    pos_ = ParseText(pos_, start, stop, found);
    return found;
  }
  // Line and column are counted only when a parse is run again to say where
  // it failed; the first run over a text goes without.
  void Col(std::size_t n) {
    if constexpr (kTrack) column_ += static_cast<std::uint32_t>(n);
  }
  void NewLine() {
    if constexpr (kTrack) {
      ++line_;
      column_ = 1;
    }
  }
  bool AtEndTag() const { return pos_ + 1 < end_ && pos_[0] == '<' && pos_[1] == '/'; }

  CXMLParser& parser_;
  char* pos_;
  char* const end_;
  const bool fragment_;
};

// The buffer always ends with a terminator, which matches no literal and no
// white space: once a scan starts inside the buffer it stops at the latest
// there. Only a position already past the end (a comment that ran over the
// terminator) needs the explicit check.
template <bool kTrack>
inline __attribute__((always_inline)) char* CXMLReader<kTrack>::SkipWhitespace(char* p) {
  if (p >= end_) return p;
  while (Is(*p, kSpace)) {
    char c = *p++;
    if (c == ' ') {
      Col(1);
    } else if (c == '\n') {
      NewLine();
    }
  }
  return p;
}

template <bool kTrack>
inline __attribute__((always_inline)) bool CXMLReader<kTrack>::Expect(const char* literal,
                                                              std::size_t length, bool required) {
  if (pos_ >= end_) Fail(kErrEnd);
  const char* p = pos_;
  for (std::size_t i = 0; i < length; ++i) {
    if (p[i] != literal[i]) {
      if (required) Fail(kErrCharacter);
      return false;
    }
  }
  pos_ += length;
  Col(length);
  return true;
}

template <bool kTrack>
inline __attribute__((always_inline)) char* CXMLReader<kTrack>::ReadNodeName(char* p) {
  if (p >= end_) Fail(kErrEmptyName);
  char* start = p;
  p = ScanTo(p, kNameEnd);
  if (p == start) Fail(kErrEmptyName);
  Col(p - start);
  return p;
}

// Attributes are read in a loop rather than one call per attribute, so an
// element with very many of them costs no stack. Each one's name and value
// are terminated as soon as its closing quote has been matched: the "=" and
// the quote they overwrite have been passed by then and are not read again.
template <bool kTrack>
inline __attribute__((always_inline)) char* CXMLReader<kTrack>::ParseAttributes(
    CXMLNode* node, bool declaration, char* p) {
  CXMLNodePool& pool = parser_.m_cPool;
  char* const end = end_;
  for (;;) {
    // Attributes are mostly one space apart: that case goes without the loop
    // (and its mispredicted exit). A space is never the terminator, so the
    // character behind it is still inside the buffer.
    if (p < end && p[0] == ' ' && !Is(p[1], kSpace)) {
      ++p;
      Col(1);
    } else {
      p = SkipWhitespace(p);
    }
    char* name = p;
    if (name >= end || *name == 0) return p;
    if (declaration ? *name == '?' : (*name == '/' || *name == '>')) return p;
    p = ScanTo(p, kAttrStop);
    Col(p - name);
    if (*p == '/' || *p == '<' || *p == '>') Fail(kErrIllegalAttribute);
    if (p == name && *p == '=') Fail(kErrEmptyAttribute);
    char* nameEnd = p;
    // "=" and the opening quote, matched as a whole as Expect does.
    if (p[0] != '=' || p[1] != '"') Fail(kErrCharacter);
    p += 2;
    Col(2);
    char* value = p;
    p = ScanTo(p, kValueStop);
    Col(p - value);
    char* valueEnd = p;
    if (*p != '"') Fail(kErrCharacter);
    ++p;
    Col(1);
    *nameEnd = 0;
    // An empty value ("") leaves the attribute without value.
    bool hasValue = valueEnd != value;
    if (hasValue) *valueEnd = 0;
    if (!node->AddPooledChild(true, false, pool, name, static_cast<std::uint32_t>(nameEnd - name),
                              hasValue ? value : nullptr,
                              hasValue ? static_cast<std::uint32_t>(valueEnd - value) : 0))
      Fail(kErrNodeMemory);
  }
}

template <bool kTrack>
bool CXMLReader<kTrack>::ParseComment(char*& start, char*& stop) {
  if (!Expect("<!--", 4, false)) return false;
  start = pos_;
  for (;;) {
    SkipWhitespace();
    if (Expect("-->", 3, false)) break;
    ++pos_;
  }
  stop = pos_ - 3;
  return true;
}

template <bool kTrack>
bool CXMLReader<kTrack>::ParseDeclaration() {
  if (!(pos_ + 1 < end_ && pos_[0] == '<' && (pos_[1] == '?' || pos_[1] == '!'))) return false;
  if (pos_[1] == '!') {
    char* start;
    char* stop;
    if (!ParseComment(start, stop)) Fail(kErrDeclarationFormat);
    *stop = 0;
    if (!parser_.m_cDeclarations.AddComment(start, true)) Fail(kErrNodeMemory);
    SkipWhitespace();
    return true;
  }
  // Also a "<?" that follows a comment at a fragment's top level.
  if (fragment_) Fail(kErrFragmentDeclaration);
  CXMLNode* declaration = parser_.m_cDeclarations.AddPooledChild(false, true, parser_.m_cPool);
  if (!declaration) Fail(kErrNodeMemory);
  Expect("<?", 2, true);
  char* name = pos_;
  ReadNodeName();
  char* nameEnd = pos_;
  pos_ = ParseAttributes(declaration, true, pos_);
  Expect("?>", 2, true);
  *nameEnd = 0;
  declaration->BorrowName(name, static_cast<std::uint32_t>(nameEnd - name));
  SkipWhitespace();
  return true;
}

template <bool kTrack>
inline __attribute__((always_inline)) char* CXMLReader<kTrack>::ParseText(char* p, char*& start,
                                                                           char*& stop,
                                                                           bool& found) {
  found = false;
  p = SkipWhitespace(p);
  if (p >= end_) return p;
  start = p;
  for (;;) {
    char* run = p;
    if constexpr (kTrack) {
      p = ScanTo(p, kTextStop);
    } else {
      p = ScanTo(p, kTextEnd);
    }
    Col(p - run);
    char c = *p;
    if (c == '<') break;
    if (c == 0) return p;
    if (c == '\n') NewLine();
    ++p;
  }
  char* e = p;
  while (e > start && Is(e[-1], kSpace)) --e;
  if (e != start) {
    stop = e;
    found = true;
  }
  return p;
}

template <bool kTrack>
bool CXMLReader<kTrack>::ParseElement(CXMLNode* node, bool createChild, std::uint32_t level) {
  char* const end = end_;
  char* p = pos_;
  // Runs of comments in front of the element are read here in a loop, so
  // neither they nor a "<!" that starts none can make the parse recurse.
  for (;;) {
    p = SkipWhitespace(p);
    if (p >= end || p[0] != '<' || p[1] == '/') {
      pos_ = p;
      return false;
    }
    if (p[1] != '!') break;
    pos_ = p;
    char* start;
    char* stop;
    if (!ParseComment(start, stop)) Fail(kErrMarkup);
    do {
      *stop = 0;
      if (!node->AddComment(start, false)) Fail(kErrNodeMemory);
    } while (ParseComment(start, stop));
    p = pos_;
  }
  if (level > CXMLParser::kMaxNestingDepth) Fail(kErrDepth);
  ++p;  // the "<" seen above
  Col(1);
  char* name = p;
  p = ReadNodeName(p);
  char* nameEnd = p;
  std::uint32_t nameLength = static_cast<std::uint32_t>(nameEnd - name);
  // The name is terminated once the character behind it has been read; the
  // node may point at it before.
  CXMLNode* element = node;
  if (createChild) {
    element = node->AddPooledChild(false, false, parser_.m_cPool, name, nameLength);
    if (!element) Fail(kErrNodeMemory);
  }
  if (*p != '>' && *p != '/') p = ParseAttributes(element, false, p);
  // "/>" or ">", each matched whole as Expect would.
  if (p >= end) Fail(kErrEnd);
  if (p[0] == '/' && p[1] == '>') {
    pos_ = p + 2;
    Col(2);
    *nameEnd = 0;
    if (!createChild) element->BorrowName(name, nameLength);
    return true;
  }
  if (p[0] != '>') Fail(kErrCharacter);
  ++p;
  Col(1);
  *nameEnd = 0;
  if (!createChild) element->BorrowName(name, nameLength);
  char* text = nullptr;
  char* textEnd = nullptr;
  bool hasText;
  p = ParseText(p, text, textEnd, hasText);
  pos_ = p;
  while (ParseElement(element, true, level + 1)) {
  }
  // "</", the start tag's name and ">". A text too short for the name
  // mismatches at its terminator at the latest.
  p = pos_;
  if (p >= end) Fail(kErrEnd);
  if (p[0] != '<' || p[1] != '/') Fail(kErrCharacter);
  p += 2;
  Col(2);
  if (static_cast<std::size_t>(end - p) <= nameLength) Fail(kErrCharacter);
  for (std::uint32_t i = 0; i < nameLength; ++i)
    if (p[i] != name[i]) Fail(kErrCharacter);
  p += nameLength;
  Col(nameLength);
  if (*p != '>') Fail(kErrCharacter);
  pos_ = p + 1;
  Col(1);
  if (hasText) {
    *textEnd = 0;
    element->BorrowValue(text, static_cast<std::uint32_t>(textEnd - text));
  }
  return true;
}

template <bool kTrack>
bool CXMLReader<kTrack>::Run() {
  bool result = fragment_;
  char* rootText = nullptr;
  char* rootTextEnd = nullptr;
  SkipWhitespace();
  while (pos_ < end_) {
    if (*pos_ == 0) {
      ++pos_;
      continue;
    }
    if (*pos_ != '<') {
      if (!fragment_) Fail(kErrFirstChar);
      char* start;
      char* stop;
      if (ParseText(start, stop)) {
        rootText = start;
        rootTextEnd = stop;
      }
      continue;
    }
    if (pos_[1] == '?' || pos_[1] == '!') {
      if (fragment_ && pos_[1] == '?') Fail(kErrFragmentDeclaration);
      while (ParseDeclaration()) {
      }
    }
    if (!fragment_) {
      result = ParseElement(&parser_.m_cRoot, false, 1);
      if (!result && AtEndTag()) Fail(kErrEndTagFirst);
    } else {
      while (ParseElement(&parser_.m_cRoot, true, 1)) {
      }
    }
    SkipWhitespace();
    if (pos_ < end_ && *pos_ != 0 && result) Fail(kErrAfterRoot);
  }
  // The root's text ends where the first element starts; that "<" has been
  // read by now, so the terminator can take its place.
  if (rootText) {
    *rootTextEnd = 0;
    parser_.m_cRoot.BorrowValue(rootText, static_cast<std::uint32_t>(rootTextEnd - rootText));
  }
  return result;
}

// ---- the parser object --------------------------------------------------------

CXMLParser::CXMLParser() : m_pszError(kEmpty) {
  std::memcpy(m_szError, kNoError, sizeof kNoError);
}

CXMLParser::~CXMLParser() { Reset(); }

void CXMLParser::FreeBuffer() {
  if (m_bOwnBuffer == kBufferHeap) XmlHeapFree(m_pBufferBlock ? m_pBufferBlock : m_pszBuffer);
  if (m_bOwnBuffer == kBufferSpare) XmlTextGive(m_pBufferBlock, m_nBufferCapacity);
  m_pszBuffer = nullptr;
  m_pBufferBlock = nullptr;
  m_bOwnBuffer = 0;
  m_dwBufferLength = 0;
}

void CXMLParser::Reset() {
  m_cRoot.SetNamePtr(nullptr);
  m_cRoot.SetValuePtr(nullptr);
  m_cRoot.DeleteChildren();
  m_cDeclarations.DeleteChildren();
  m_cPool.Release();
  FreeBuffer();
}

// Copies the text into a buffer of the object's own and terminates it. A
// small text shares the first node block; a big one gets a heap block.
bool CXMLParser::LoadBuffer(const char* text, std::size_t length) {
  if (length >= 0xFFFFFFFFu) return false;
  char* copy;
  if (length + 1 <= CXMLNodePool::kMaxBytes) {
    copy = m_cPool.TakeBytes(length + 1);
    if (!copy) return false;
    m_bOwnBuffer = kBufferPool;
  } else {
    // A long copy whose destination lies a little ahead of its source in the
    // 4 kB page cycle runs many times slower on common processors (its
    // stores alias the loads that follow them), so a big text is placed half
    // a page away from its source.
    constexpr std::size_t kPage = 4096;
    std::size_t capacity;
    char* block = static_cast<char*>(XmlTextTake(length + 1 + kPage, &capacity));
    if (!block) return false;
    std::uintptr_t want = (reinterpret_cast<std::uintptr_t>(text) + kPage / 2) & (kPage - 1);
    std::uintptr_t have = reinterpret_cast<std::uintptr_t>(block) & (kPage - 1);
    copy = block + ((want - have) & (kPage - 1));
    m_pBufferBlock = block;
    m_nBufferCapacity = capacity;
    m_bOwnBuffer = kBufferSpare;
  }
  std::memcpy(copy, text, length);
  copy[length] = 0;
  m_pszBuffer = copy;
  m_dwBufferLength = static_cast<std::uint32_t>(length + 1);
  return true;
}

// A text is always copied; a first byte 0x01 has no special meaning (it is
// an ordinary character, so Create refuses it as a first character and a
// fragment takes it as text).
relaycomms::rc_bool CXMLParser::Create(const char* text) {
  Reset();
  if (!text || !*text) {
    m_pszError = kErrCreateEmpty;
    return false;
  }
  std::size_t length = std::strlen(text);
  if (!LoadBuffer(text, length)) {
    m_pszError = kErrCreateMemory;
    return false;
  }
  return Parse(text, length, nullptr);
}

bool CXMLParser::CreateFromFragment(const char* text, const char* rootName) {
  return CreateFromFragment(text, text ? std::strlen(text) : 0, rootName);
}

bool CXMLParser::CreateFromFragment(const char* text, std::size_t length, const char* rootName) {
  Reset();
  if (!text || !rootName || !*rootName) {
    m_pszError = kErrFragmentParams;
    return false;
  }
  if (!length) {
    m_cRoot.SetName(rootName);
    return true;
  }
  if (!LoadBuffer(text, length)) {
    m_pszError = kErrFragmentMemory;
    return false;
  }
  m_cRoot.SetName(rootName);
  return Parse(text, length, rootName);
}

bool CXMLParser::AdoptFragment(void* block, std::size_t offset, std::size_t length,
                               const char* rootName) {
  Reset();
  if (!block || !rootName || !*rootName) {
    XmlHeapFree(block);
    m_pszError = kErrFragmentParams;
    return false;
  }
  if (length >= 0xFFFFFFFFu) {
    XmlHeapFree(block);
    m_pszError = kErrFragmentMemory;
    return false;
  }
  m_pszBuffer = static_cast<char*>(block) + offset;
  m_pBufferBlock = block;
  m_bOwnBuffer = kBufferHeap;
  m_dwBufferLength = static_cast<std::uint32_t>(length + 1);
  m_cRoot.SetName(rootName);
  if (!length) return true;
  return ParseTracked(true);
}

// A null root name parses a document, otherwise a fragment under that root.
//
// The first run does not count lines and columns. When it fails, the text is
// parsed once more from a fresh copy with counting on, which fails at the
// same place and says where; a hostile text thus costs at most two parses.
bool CXMLParser::Parse(const char* text, std::size_t length, const char* rootName) {
  bool fragment = rootName != nullptr;
  try {
    return CXMLReader<false>(*this, fragment).Run();
  } catch (const ParseFailure&) {
  }
  Reset();
  if (!LoadBuffer(text, length)) {
    m_pszError = fragment ? kErrFragmentMemory : kErrCreateMemory;
    return false;
  }
  if (fragment) m_cRoot.SetName(rootName);
  return ParseTracked(fragment);
}

// A parse that counts lines and columns from the start: the second run of
// Parse, and the only one over an adopted block, which has no copy to start
// again from. After a failure the whole partial tree goes together with the
// buffer its names and values pointed into, so nothing handed out can reach
// freed text.
bool CXMLParser::ParseTracked(bool fragment) {
  CXMLReader<true> reader(*this, fragment);
  try {
    bool result = reader.Run();
    m_dwLine = reader.line_;
    m_dwColumn = reader.column_;
    return result;
  } catch (const ParseFailure& failure) {
    m_dwLine = reader.line_;
    m_dwColumn = reader.column_;
    Reset();
    std::snprintf(m_szError, sizeof m_szError,
                  "Parse error at Line %" PRIu32 ", Column %" PRIu32 ": %s", m_dwLine, m_dwColumn,
                  failure.message);
    m_pszError = m_szError;
    return false;
  }
}

std::int32_t CXMLParser::QueryInterface(const relaycomms::Guid&, void**) {
  return relaycomms::kResultNotImplemented;
}

std::uint32_t CXMLParser::AddRef() { return 0; }

std::uint32_t CXMLParser::Release() { return 0; }

CXMLNode* CXMLParser::SetText(const char* path, const char* text, rc_bool asAttribute) {
  CToken token(path, '/', false);
  if (!token.MoreTokens()) return nullptr;
  const char* first = token.NextToken();
  if (!m_cRoot.HasName()) m_cRoot.SetName(first);
  std::size_t firstLength = std::strlen(first);
  if (path[firstLength] == '/' && path[firstLength + 1] != 0)
    return m_cRoot.SetChildText(path + firstLength + 1, text, asAttribute);
  m_cRoot.SetValue(text);
  return &m_cRoot;
}

namespace {

template <typename T>
void FormatDecimal(char (&out)[24], T value) {
  if constexpr (std::is_signed_v<T>) {
    std::snprintf(out, sizeof out, "%" PRId64, static_cast<std::int64_t>(value));
  } else {
    std::snprintf(out, sizeof out, "%" PRIu64, static_cast<std::uint64_t>(value));
  }
}

}  // namespace

CXMLNode* CXMLParser::SetDWord(const char* path, std::uint32_t value, rc_bool asAttribute) {
  char text[24];
  FormatDecimal(text, value);
  return SetText(path, text, asAttribute);
}

CXMLNode* CXMLParser::SetInt64(const char* path, std::int64_t value, rc_bool asAttribute) {
  char text[24];
  FormatDecimal(text, value);
  return SetText(path, text, asAttribute);
}

CXMLNode* CXMLParser::SetBool(const char* path, std::uint8_t value, rc_bool asAttribute) {
  return SetText(path, value ? "1" : "0", asAttribute);
}

CXMLNode* CXMLParser::SetByte(const char* path, std::uint8_t value, rc_bool asAttribute) {
  return SetDWord(path, value, asAttribute);
}

CXMLNode* CXMLParser::SetFloat(const char* path, float value, rc_bool asAttribute) {
  return SetDouble(path, static_cast<double>(value), asAttribute);
}

CXMLNode* CXMLParser::SetWord(const char* path, std::uint16_t value, rc_bool asAttribute) {
  return SetDWord(path, value, asAttribute);
}

CXMLNode* CXMLParser::SetUInt(const char* path, std::uint32_t value, rc_bool asAttribute) {
  return SetDWord(path, value, asAttribute);
}

CXMLNode* CXMLParser::SetLong(const char* path, std::int32_t value, rc_bool asAttribute) {
  return SetInt64(path, value, asAttribute);
}

CXMLNode* CXMLParser::SetInt(const char* path, std::int32_t value, rc_bool asAttribute) {
  return SetInt64(path, value, asAttribute);
}

CXMLNode* CXMLParser::SetDouble(const char* path, double value, rc_bool asAttribute) {
  char text[64];
  xmlnum::FormatGeneral(value, 7, text, sizeof text);
  return SetText(path, text, asAttribute);
}

relaycomms::rc_bool CXMLParser::GetText(const char* path, const char** out) {
  if (out == nullptr) return RefuseMissingOut("CXMLParser::GetText");
  CXMLNode* node = FindNode(path);
  if (!node) {
    *out = kEmpty;
    return false;
  }
  *out = node->GetValue();
  return true;
}

relaycomms::rc_bool CXMLParser::GetDWord(const char* path, std::uint32_t* out) {
  if (out == nullptr) return RefuseMissingOut("CXMLParser::GetDWord");
  const char* text;
  if (!GetText(path, &text)) {
    *out = 0;
    return false;
  }
  *out = static_cast<std::uint32_t>(xmlnum::ReadTruncated(text));
  return true;
}

relaycomms::rc_bool CXMLParser::GetInt64(const char* path, std::int64_t* out) {
  if (out == nullptr) return RefuseMissingOut("CXMLParser::GetInt64");
  const char* text;
  if (!GetText(path, &text)) {
    *out = 0;
    return false;
  }
  *out = xmlnum::ReadInt64(text);
  return true;
}

relaycomms::rc_bool CXMLParser::GetBool(const char* path, std::uint8_t* out) {
  if (out == nullptr) return RefuseMissingOut("CXMLParser::GetBool");
  const char* text;
  if (!GetText(path, &text)) {
    *out = 0;
    return false;
  }
  *out = *text == '0' ? 0 : 1;
  return true;
}

relaycomms::rc_bool CXMLParser::GetByte(const char* path, std::uint8_t* out) {
  if (out == nullptr) return RefuseMissingOut("CXMLParser::GetByte");
  const char* text;
  if (!GetText(path, &text)) {
    *out = 0;
    return false;
  }
  *out = static_cast<std::uint8_t>(xmlnum::ReadInt64(text));
  return true;
}

relaycomms::rc_bool CXMLParser::GetFloat(const char* path, float* out) {
  if (out == nullptr) return RefuseMissingOut("CXMLParser::GetFloat");
  const char* text;
  if (!GetText(path, &text)) {
    *out = 0;
    return false;
  }
  *out = xmlnum::ReadFloat(text);
  return true;
}

relaycomms::rc_bool CXMLParser::GetWord(const char* path, std::uint16_t* out) {
  if (out == nullptr) return RefuseMissingOut("CXMLParser::GetWord");
  const char* text;
  if (!GetText(path, &text)) {
    *out = 0;
    return false;
  }
  *out = static_cast<std::uint16_t>(xmlnum::ReadTruncated(text));
  return true;
}

relaycomms::rc_bool CXMLParser::GetUInt(const char* path, std::uint32_t* out) {
  if (out == nullptr) return RefuseMissingOut("CXMLParser::GetUInt");
  return GetDWord(path, out);
}

relaycomms::rc_bool CXMLParser::GetLong(const char* path, std::int32_t* out) {
  if (out == nullptr) return RefuseMissingOut("CXMLParser::GetLong");
  const char* text;
  if (!GetText(path, &text)) {
    *out = 0;
    return false;
  }
  *out = static_cast<std::int32_t>(xmlnum::ReadInt64(text));
  return true;
}

relaycomms::rc_bool CXMLParser::GetInt(const char* path, std::int32_t* out) {
  if (out == nullptr) return RefuseMissingOut("CXMLParser::GetInt");
  return GetLong(path, out);
}

relaycomms::rc_bool CXMLParser::GetDouble(const char* path, double* out) {
  if (out == nullptr) return RefuseMissingOut("CXMLParser::GetDouble");
  const char* text;
  if (!GetText(path, &text)) {
    *out = 0;
    return false;
  }
  *out = xmlnum::ReadDouble(text);
  return true;
}

#define RC_XML_DEFAULT(Name, Type)                                  \
  Type CXMLParser::Name##Default(const char* path, Type def) {      \
    Type value;                                                     \
    return Name(path, &value) ? value : def;                        \
  }
RC_XML_DEFAULT(GetDWord, std::uint32_t)
RC_XML_DEFAULT(GetInt64, std::int64_t)
RC_XML_DEFAULT(GetBool, std::uint8_t)
RC_XML_DEFAULT(GetByte, std::uint8_t)
RC_XML_DEFAULT(GetFloat, float)
RC_XML_DEFAULT(GetWord, std::uint16_t)
RC_XML_DEFAULT(GetUInt, std::uint32_t)
RC_XML_DEFAULT(GetLong, std::int32_t)
RC_XML_DEFAULT(GetInt, std::int32_t)
RC_XML_DEFAULT(GetDouble, double)
#undef RC_XML_DEFAULT

const char* CXMLParser::GetTextDefault(const char* path, const char* def) {
  const char* value;
  return GetText(path, &value) ? value : def;
}

CXMLNode* CXMLParser::GetRootNode() { return m_cRoot.HasName() ? &m_cRoot : nullptr; }

CXMLNode* CXMLParser::FindNode(const char* path) {
  const char* rootName = m_cRoot.GetName();
  if (!rootName || !path) return nullptr;
  if (!std::strcmp(path, rootName)) return &m_cRoot;
  if (!*path) return nullptr;
  CToken token(path, '/', false);
  if (std::strcmp(token.NextToken(), rootName) != 0) return nullptr;
  CXMLNode* current = &m_cRoot;
  while (current && token.MoreTokens()) current = current->FindChild(token.NextToken());
  return current;
}

relaycomms::rc_bool CXMLParser::GetXML(char*& buffer, std::uint32_t& capacity,
                                       std::uint32_t& length, rc_bool withDeclarations,
                                       rc_bool indent, rc_bool withRootTag, std::uint32_t,
                                       rc_bool* exceedsLimit) {
  if (!m_cRoot.HasName()) {
    if (buffer) buffer[0] = 0;
    length = 0;
    return false;
  }
  if (exceedsLimit) *exceedsLimit = false;
  if (withDeclarations && withRootTag && m_cDeclarations.GetChildCount()) {
    for (CXMLNode* c = m_cDeclarations.FirstInList(); c; c = c->NextInList()) {
      if (c->IsAttribute() || !(c->HasName() || c->IsComment())) continue;
      c->GetRawXML(buffer, capacity, length, indent, true, false, 0, nullptr);
    }
  }
  m_cRoot.GetRawXML(buffer, capacity, length, indent, withRootTag, true, 0, nullptr);
  return true;
}

void* CXMLParser::AllocateMemory(std::uint32_t size) { return XmlHeapAlloc(size); }

void CXMLParser::FreeMemory(void* block) {
  if (block) XmlHeapFree(block);
}

relaycomms::rc_bool CXMLParser::IsEmpty() { return !m_cRoot.HasName(); }

// The copy is built in one walk. The source's document buffer, which holds
// every name and value that came from the parse, is copied whole, and the
// copy's nodes borrow at the same offsets in that copy; only texts that the
// host set (owned by their nodes) are copied one by one. The nodes come from
// the copy's own pool, and small texts go into its blocks behind them, so a
// message costs no heap call per node or text.
//
// What is copied matches a node's CopyFrom: a node without a name (a comment)
// becomes an unnamed, unmarked node without value or children, with the
// depth AddChild gives it. As there, every copied node keeps its parent.
CXMLParser* CXMLParser::Clone() {
  CXMLParser* copy = new (std::nothrow) CXMLParser;
  if (!copy) return nullptr;
  int copied = copy->CopyBlocks(*this);
  if (copied == kCopyNoMemory || (copied == kCopyWalk && !copy->CopyTree(*this))) {
    delete copy;
    copy = nullptr;
  }
  return copy;
}

namespace {

// The parents still being filled while a tree is copied: the source's next
// child to copy and the copy's node it goes into. The first levels live on
// the stack; deeper trees (which only the host can build) spill to the heap.
class CopyStack {
 public:
  struct Frame {
    const CXMLNode* next;
    CXMLNode* parent;
  };
  CopyStack() = default;
  CopyStack(const CopyStack&) = delete;
  CopyStack& operator=(const CopyStack&) = delete;
  ~CopyStack() {
    if (frames_ != local_) XmlHeapFree(frames_);
  }
  bool Push(const Frame& frame) {
    if (count_ == capacity_) {
      std::size_t grown = capacity_ * 2;
      auto* bigger = static_cast<Frame*>(XmlHeapAlloc(grown * sizeof(Frame)));
      if (!bigger) return false;
      std::memcpy(bigger, frames_, count_ * sizeof(Frame));
      if (frames_ != local_) XmlHeapFree(frames_);
      frames_ = bigger;
      capacity_ = grown;
    }
    frames_[count_++] = frame;
    return true;
  }
  bool Pop(Frame& frame) {
    if (!count_) return false;
    frame = frames_[--count_];
    return true;
  }

 private:
  Frame local_[64];
  Frame* frames_ = local_;
  std::size_t count_ = 0;
  std::size_t capacity_ = 64;
};

}  // namespace

// Copies a text into the pool, or onto the heap when it is too long for a
// block; null when there is no memory for it.
inline const char* CXMLParser::CopyText(const char* text, std::size_t length, bool& owned) {
  owned = false;
  if (length + 1 <= CXMLNodePool::kMaxBytes) {
    char* copy = m_cPool.TakeBytes(length + 1);
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
  }
  char* copy = static_cast<char*>(XmlHeapAlloc(length + 1));
  if (copy) {
    std::memcpy(copy, text, length + 1);
    owned = true;
  }
  return copy;
}

// A text of the source: moved to the same offset in the copied buffer when
// it lies in the source's buffer, copied otherwise.
inline const char* CXMLParser::CopyNodeText(const char* text, std::uint32_t& length,
                                            const char* base, std::size_t size, std::ptrdiff_t shift,
                                            bool& owned) {
  owned = false;
  if (size && reinterpret_cast<std::uintptr_t>(text) - reinterpret_cast<std::uintptr_t>(base) < size)
    return text + shift;
  std::size_t n = std::strlen(text);
  length = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
  return CopyText(text, n, owned);
}

// Texts that lie in the source's buffer keep their recorded lengths: the
// parse and SetNamePtr/SetValuePtr record exact ones, while only a value set
// with SetValue (which is owned, never in the buffer) records another.
inline bool CXMLParser::CopyNodeTexts(CXMLNode* to, const CXMLNode& from, const char* base,
                                      std::size_t size, std::ptrdiff_t shift) {
  bool owned;
  std::uint32_t length = from.m_dwNameLength;
  const char* name = CopyNodeText(from.m_pszName, length, base, size, shift, owned);
  if (!name) return false;
  to->m_pszName = name;
  to->m_bOwnName = owned;
  to->m_dwNameLength = length;
  if (owned) to->NoteOwnedMemory();
  if (from.m_pszValue) {
    length = from.m_dwValueLength;
    const char* value = CopyNodeText(from.m_pszValue, length, base, size, shift, owned);
    if (!value) return false;
    to->m_pszValue = value;
    to->m_bOwnValue = owned;
    to->m_dwValueLength = length;
    if (owned) to->NoteOwnedMemory();
  }
  to->m_bAttribute = from.m_bAttribute;
  to->m_bDeclaration = from.m_bDeclaration;
  to->m_dwDepth = from.m_dwDepth;
  return true;
}

// The common node goes the short way: its texts lie in the source's buffer,
// so the copy's are the same offsets in the copied buffer, and its counts are
// the source's (every child is copied, named or not), so appending a child
// changes no count. Anything else takes CopyNodeTexts.
// A parsed message usually lives entirely in a few cached blocks of its
// pool, its texts in its buffer: then the blocks are copied whole and every
// pointer in them is moved to the same place in the copy, which costs far
// less than building the nodes again. Anything the block copy cannot
// reproduce exactly (heap memory of a node, heap children, 2 MB units,
// texts borrowed from elsewhere) sends the copy the other way, CopyTree.
int CXMLParser::CopyBlocks(const CXMLParser& sourceDocument) {
  const CXMLNodePool& from = sourceDocument.m_cPool;
  const CXMLNode& source = sourceDocument.m_cRoot;
  if (!from.m_pBlocks || !source.m_pszName || source.m_bHeapChildren) return kCopyWalk;
  from.Settle();
  // Source block -> copy block, by the block's address bits above its size.
  constexpr std::size_t kSlots = 64;
  struct Slot {
    std::uintptr_t from;
    char* to;
  } slots[kSlots] = {};
  auto slotOf = [](std::uintptr_t block) { return (block / kXmlBlockBytes) % kSlots; };
  std::size_t count = 0;
  for (auto* b = from.m_pBlocks; b; b = b->next) {
    auto address = reinterpret_cast<std::uintptr_t>(b);
    if (b->kind != CXMLNodePool::kCached || b->hasOwners || ++count > kSlots ||
        slots[slotOf(address)].from)
      return kCopyWalk;
    slots[slotOf(address)].from = address;
  }
  // The buffer: in the source's blocks it comes with them, otherwise it is
  // copied to the heap.
  const char* base = sourceDocument.m_pszBuffer;
  std::size_t size = base ? sourceDocument.m_dwBufferLength : 0;
  char* heapBuffer = nullptr;
  if (size && sourceDocument.m_bOwnBuffer != kBufferPool) {
    heapBuffer = static_cast<char*>(XmlHeapAlloc(size));
    if (!heapBuffer) return kCopyNoMemory;
    std::memcpy(heapBuffer, base, size);
  }
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(base);
  const std::ptrdiff_t shift = heapBuffer ? heapBuffer - base : 0;
  // Take and fill the copy's blocks, chained in the same order.
  CXMLNodePool& to = m_cPool;
  CXMLNodePool::Block* last = nullptr;
  for (auto* b = from.m_pBlocks; b; b = b->next) {
    auto* c = static_cast<CXMLNodePool::Block*>(XmlBlockTake());
    if (!c) {
      to.Release();
      XmlHeapFree(heapBuffer);
      return kCopyNoMemory;
    }
    std::size_t nodes = CXMLNodePool::kHeader + static_cast<std::size_t>(b->used) * sizeof(CXMLNode);
    std::memcpy(reinterpret_cast<char*>(c) + CXMLNodePool::kHeader,
                reinterpret_cast<const char*>(b) + CXMLNodePool::kHeader,
                nodes - CXMLNodePool::kHeader);
    std::memcpy(reinterpret_cast<char*>(c) + b->floor, reinterpret_cast<const char*>(b) + b->floor,
                kXmlBlockBytes - b->floor);
    c->next = nullptr;
    c->used = b->used;
    c->floor = b->floor;
    c->kind = CXMLNodePool::kCached;
    c->hasOwners = 0;
    if (last) {
      last->next = c;
    } else {
      to.m_pBlocks = c;
    }
    last = c;
    ++to.m_dwCachedBlocks;
    slots[slotOf(reinterpret_cast<std::uintptr_t>(b))].to = reinterpret_cast<char*>(c);
    if (b == from.m_pCurrent) {
      to.m_pCurrent = c;
      to.m_pNextNode = reinterpret_cast<char*>(c) + nodes;
      to.m_pTextFloor = reinterpret_cast<char*>(c) + b->floor;
    }
  }
  // Moves a pointer into the source's blocks or buffer to the copy; anything
  // else cannot be reproduced.
  bool foreign = false;
  auto move = [&](auto* pointer) -> decltype(pointer) {
    using T = decltype(pointer);
    if (!pointer) return pointer;
    auto address = reinterpret_cast<std::uintptr_t>(pointer);
    std::uintptr_t block = address & ~static_cast<std::uintptr_t>(kXmlBlockBytes - 1);
    const Slot& slot = slots[slotOf(block)];
    if (slot.from == block) return reinterpret_cast<T>(slot.to + (address - block));
    if (heapBuffer && address - start < size)
      return reinterpret_cast<T>(reinterpret_cast<std::uintptr_t>(pointer) + shift);
    if (address == reinterpret_cast<std::uintptr_t>(&source)) return reinterpret_cast<T>(&m_cRoot);
    // The declarations stay behind: their nodes are copied with the blocks
    // but nothing in the copy reaches them.
    if (address == reinterpret_cast<std::uintptr_t>(&sourceDocument.m_cDeclarations))
      return nullptr;
    foreign = true;
    return nullptr;
  };
  // Most pointers lead into the block of the node that holds them.
  const CXMLNodePool::Block* b = from.m_pBlocks;
  for (auto* c = to.m_pBlocks; c; c = c->next, b = b->next) {
    const auto own = reinterpret_cast<std::uintptr_t>(b);
    const std::ptrdiff_t delta = reinterpret_cast<char*>(c) - reinterpret_cast<const char*>(b);
    auto moveNear = [&](auto* pointer) -> decltype(pointer) {
      if (reinterpret_cast<std::uintptr_t>(pointer) - own < kXmlBlockBytes)
        return reinterpret_cast<decltype(pointer)>(reinterpret_cast<std::uintptr_t>(pointer) + delta);
      return move(pointer);
    };
    auto* node = reinterpret_cast<CXMLNode*>(reinterpret_cast<char*>(c) + CXMLNodePool::kHeader);
    for (std::uint32_t i = 0; i < c->used; ++i, ++node) {
      node->m_pszName = moveNear(node->m_pszName);
      node->m_pszValue = moveNear(node->m_pszValue);
      node->m_pFirstChild = moveNear(node->m_pFirstChild);
      node->m_pLastChild = moveNear(node->m_pLastChild);
      node->m_pNext = moveNear(node->m_pNext);
      node->m_pParent = moveNear(node->m_pParent);
    }
  }
  CXMLNode* first = move(source.m_pFirstChild);
  CXMLNode* lastChild = move(source.m_pLastChild);
  if (foreign) {
    to.Release();
    XmlHeapFree(heapBuffer);
    return kCopyWalk;
  }
  if (heapBuffer) {
    m_pszBuffer = heapBuffer;
    m_bOwnBuffer = kBufferHeap;
  } else if (size) {
    m_pszBuffer = move(sourceDocument.m_pszBuffer);
    m_bOwnBuffer = kBufferPool;
  }
  m_dwBufferLength = static_cast<std::uint32_t>(size);
  if (!CopyNodeTexts(&m_cRoot, source, base, heapBuffer ? size : 0, shift)) return kCopyNoMemory;
  m_cRoot.m_pFirstChild = first;
  m_cRoot.m_pLastChild = lastChild;
  m_cRoot.m_dwAttributes = source.m_dwAttributes;
  m_cRoot.m_dwElements = source.m_dwElements;
  return kCopyDone;
}

bool CXMLParser::CopyTree(const CXMLParser& sourceDocument) {
  const CXMLNode& source = sourceDocument.m_cRoot;
  if (!source.m_pszName) return true;
  const char* base = sourceDocument.m_pszBuffer;
  std::size_t size = base ? sourceDocument.m_dwBufferLength : 0;
  std::ptrdiff_t shift = 0;
  if (size) {
    bool owned;
    const char* copy = CopyText(base, size - 1, owned);
    if (!copy) return false;
    m_pszBuffer = const_cast<char*>(copy);
    m_bOwnBuffer = owned ? kBufferHeap : kBufferPool;
    m_dwBufferLength = static_cast<std::uint32_t>(size);
    shift = copy - base;
  }
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(base);
  auto inBuffer = [&](const char* text) {
    return reinterpret_cast<std::uintptr_t>(text) - start < size;
  };
  if (!CopyNodeTexts(&m_cRoot, source, base, size, shift)) return false;
  m_cRoot.m_dwAttributes = source.m_dwAttributes;
  m_cRoot.m_dwElements = source.m_dwElements;
  CopyStack stack;
  CopyStack::Frame frame{source.m_pFirstChild, &m_cRoot};
  // The pool's bump pointers stay in registers while nodes are taken; the
  // pool is brought up to date before anything else takes from it.
  CXMLNodePool& pool = m_cPool;
  char* next = pool.m_pNextNode;
  char* floor = pool.m_pTextFloor;
  auto sync = [&] {
    pool.m_pNextNode = next;
    pool.m_pTextFloor = floor;
  };
  auto reload = [&] {
    next = pool.m_pNextNode;
    floor = pool.m_pTextFloor;
  };
  for (;;) {
    const CXMLNode* from = frame.next;
    if (!from) {
      if (!stack.Pop(frame)) {
        sync();
        return true;
      }
      continue;
    }
    frame.next = from->m_pNext;
    void* memory;
    if (static_cast<std::size_t>(floor - next) >= sizeof(CXMLNode)) {
      memory = next;
      next += sizeof(CXMLNode);
    } else {
      sync();
      memory = pool.TakeFromNewBlock();
      reload();
      if (!memory) return false;
    }
    CXMLNode* parent = frame.parent;
    CXMLNode* to;
    const char* name = from->m_pszName;
    if (!name) {
      to = new (memory)
          CXMLNode(parent, from->m_bAttribute, from->m_bDeclaration, nullptr, 0, nullptr, 0);
    } else {
      const char* value = from->m_pszValue;
      bool simple = inBuffer(name) && (!value || inBuffer(value));
      to = new (memory) CXMLNode(parent, from->m_bAttribute, from->m_bDeclaration,
                                 simple ? name + shift : nullptr, from->m_dwNameLength,
                                 simple && value ? value + shift : nullptr,
                                 from->m_dwValueLength);
      to->m_dwDepth = from->m_dwDepth;
      // On failure the node holds what it got, owned texts marked as such,
      // and goes with the rest of the copy.
      if (!simple) {
        sync();
        bool copied = CopyNodeTexts(to, *from, base, size, shift);
        reload();
        if (!copied) return false;
      }
      to->m_dwAttributes = from->m_dwAttributes;
      to->m_dwElements = from->m_dwElements;
    }
    if (parent->m_pLastChild) {
      parent->m_pLastChild->m_pNext = to;
    } else {
      parent->m_pFirstChild = to;
    }
    parent->m_pLastChild = to;
    if (name && from->m_pFirstChild) {
      if (!stack.Push(frame)) {
        sync();
        return false;
      }
      frame = {from->m_pFirstChild, to};
    }
  }
}
