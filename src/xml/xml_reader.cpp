// The reader: the parse of a document's text into the parser object's tree,
// in place in its buffer. It runs twice only when a parse fails (see Parse).
#include "xml/xml_reader.h"

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "xml/CXMLParser.h"

namespace {

using xmlreader::kErrCreateMemory;
using xmlreader::kErrFragmentMemory;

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
  kSpace = 1,           // skipped between items: tab, line feed, carriage return, space
  kNameEnd = 2,         // ends an element or declaration name
  kAttrStop = 4,        // ends (or spoils) an attribute name
  kTextStop = 8,        // needs a look inside text: "<", line feed, tab, carriage return
  kValueStop = 16,      // ends an attribute value
  kTextEnd = 32,        // ends text: "<"
  kAttrsEnd = 64,       // ends an element's attributes: "/", ">"
  kDeclAttrsEnd = 128,  // ends a declaration's attributes: "?"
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
    for (unsigned char c : {'/', '>', '\0'}) of[c] |= kAttrsEnd;
    for (unsigned char c : {'?', '\0'}) of[c] |= kDeclAttrsEnd;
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

// The first `stop` or terminator at or after p (the class `cls` holds just
// these two), 16 characters a step while as many are left before `end`:
// for attribute values and texts, which run longer than names.
inline __attribute__((always_inline)) char* FindStop(char* p, char* end, char stop, std::uint8_t cls) {
#if defined(__SSE2__)
  const __m128i stops = _mm_set1_epi8(stop);
  const __m128i zeros = _mm_setzero_si128();
  while (end - p >= 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, stops), _mm_cmpeq_epi8(chunk, zeros)));
    if (hits) return p + __builtin_ctz(static_cast<unsigned>(hits));
    p += 16;
  }
#else
  (void)end;
  (void)stop;
#endif
  return ScanTo(p, cls);
}

}  // namespace

// ---- the reader -------------------------------------------------------------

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
inline __attribute__((always_inline)) bool CXMLReader<kTrack>::Expect(const char* literal, std::size_t length,
                                                                      bool required) {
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
inline __attribute__((always_inline)) char* CXMLReader<kTrack>::ParseAttributes(CXMLNode* node, bool declaration,
                                                                                char* p) {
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
    if (name >= end || Is(*name, declaration ? kDeclAttrsEnd : kAttrsEnd)) return p;
    p = ScanTo(p, kAttrStop);
    Col(p - name);
    // A name, "=" and the opening quote (matched as a whole as Expect does);
    // anything else is told apart only on the way to its error.
    if (!(p[0] == '=' && p[1] == '"' && p != name)) [[unlikely]] {
      if (*p == '/' || *p == '<' || *p == '>') Fail(kErrIllegalAttribute);
      if (p == name && *p == '=') Fail(kErrEmptyAttribute);
      Fail(kErrCharacter);
    }
    char* nameEnd = p;
    p += 2;
    Col(2);
    char* value = p;
    p = FindStop(p, end, '"', kValueStop);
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
inline __attribute__((always_inline)) char* CXMLReader<kTrack>::ParseText(char* p, char*& start, char*& stop,
                                                                          bool& found) {
  found = false;
  p = SkipWhitespace(p);
  // Most elements with children have no text in front of the first.
  if (p >= end_ || *p == '<') return p;
  start = p;
  for (;;) {
    char* run = p;
    if constexpr (kTrack) {
      p = ScanTo(p, kTextStop);
    } else {
      p = FindStop(p, end_, '<', kTextEnd);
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

namespace {

// The first `length` bytes at a and b are equal. Whole words are compared
// where `room` (the bytes readable at a, which lies behind b in the buffer)
// allows; names are mostly shorter than a word, so that is one compare.
inline bool SameName(const char* a, const char* b, std::size_t length, std::size_t room) {
  if constexpr (std::endian::native == std::endian::little) {
    if (room >= length + 8) {
      std::size_t i = 0;
      for (; i + 8 <= length; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) return false;
      }
      if (i == length) return true;
      std::uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      return ((x ^ y) & ((std::uint64_t{1} << (8 * (length - i))) - 1)) == 0;
    }
  }
  for (std::size_t i = 0; i < length; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

// An element and everything inside it, or false (the position unchanged
// but for white space and comments) when no element starts here. The
// elements still open are kept on a stack of their own rather than by
// recursion: a call per element costs more than the short ones' parse.
template <bool kTrack>
bool CXMLReader<kTrack>::ParseElement(CXMLNode* node, bool createChild, std::uint32_t level) {
  struct Open {
    CXMLNode* element;
    char* name;
    char* text;
    char* textEnd;
    std::uint32_t nameLength;
    bool hasText;
  };
  Open open[CXMLParser::kMaxNestingDepth + 1];
  std::size_t depth = 0;
  char* const end = end_;
  char* p = pos_;
  CXMLNode* parent = node;  // the innermost open element, or `node`
  for (;;) {
    // Runs of comments in front of an element are read here in a loop, so
    // neither they nor a "<!" that starts none can make the parse recurse.
    for (;;) {
      p = SkipWhitespace(p);
      if (p >= end || p[0] != '<' || p[1] == '/') break;
      if (p[1] != '!') break;
      pos_ = p;
      char* start;
      char* stop;
      if (!ParseComment(start, stop)) Fail(kErrMarkup);
      do {
        *stop = 0;
        if (!parent->AddComment(start, false)) Fail(kErrNodeMemory);
      } while (ParseComment(start, stop));
      p = pos_;
    }
    if (p >= end || p[0] != '<' || p[1] == '/') {
      if (!depth) {
        pos_ = p;
        return false;
      }
      // "</", the start tag's name and ">". A text too short for the name
      // mismatches at its terminator at the latest.
      const Open& top = open[depth - 1];
      if (p >= end) Fail(kErrEnd);
      if (p[0] != '<' || p[1] != '/') Fail(kErrCharacter);
      p += 2;
      Col(2);
      std::size_t room = static_cast<std::size_t>(end - p);
      if (room <= top.nameLength) Fail(kErrCharacter);
      if (!SameName(p, top.name, top.nameLength, room)) Fail(kErrCharacter);
      p += top.nameLength;
      Col(top.nameLength);
      if (*p != '>') Fail(kErrCharacter);
      ++p;
      Col(1);
      if (top.hasText) {
        *top.textEnd = 0;
        top.element->BorrowValue(top.text, static_cast<std::uint32_t>(top.textEnd - top.text));
      }
      if (!--depth) {
        pos_ = p;
        return true;
      }
      parent = open[depth - 1].element;
      continue;
    }
    if (level + depth > CXMLParser::kMaxNestingDepth) Fail(kErrDepth);
    const bool create = depth || createChild;
    ++p;  // the "<" seen above
    Col(1);
    char* name = p;
    p = ReadNodeName(p);
    char* nameEnd = p;
    std::uint32_t nameLength = static_cast<std::uint32_t>(nameEnd - name);
    // The name is terminated once the character behind it has been read; the
    // node may point at it before.
    CXMLNode* element = parent;
    if (create) {
      element = parent->AddPooledChild(false, false, parser_.m_cPool, name, nameLength);
      if (!element) Fail(kErrNodeMemory);
    }
    if (*p != '>' && *p != '/') p = ParseAttributes(element, false, p);
    // "/>" or ">", each matched whole as Expect would.
    if (p >= end) Fail(kErrEnd);
    if (p[0] == '/' && p[1] == '>') {
      p += 2;
      Col(2);
      *nameEnd = 0;
      if (!create) element->BorrowName(name, nameLength);
      if (!depth) {
        pos_ = p;
        return true;
      }
      continue;
    }
    if (p[0] != '>') Fail(kErrCharacter);
    ++p;
    Col(1);
    *nameEnd = 0;
    if (!create) element->BorrowName(name, nameLength);
    Open& next = open[depth++];
    parent = element;
    next.element = element;
    next.name = name;
    next.nameLength = nameLength;
    p = ParseText(p, next.text, next.textEnd, next.hasText);
  }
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

// ---- the runs of a parse ----------------------------------------------------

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
    std::snprintf(m_szError, sizeof m_szError, "Parse error at Line %" PRIu32 ", Column %" PRIu32 ": %s",
                  m_dwLine, m_dwColumn, failure.message);
    m_pszError = m_szError;
    return false;
  }
}
