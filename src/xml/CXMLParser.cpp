#include "xml/CXMLParser.h"

#include <atomic>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define RC_XML_WIDE_COPY 1
#endif

#include "platform/cpu.h"
#include "xml/CToken.h"
#include "xml/xml_heap.h"
#include "xml/xml_reader.h"
#include "xml/xml_typed.h"

namespace {

constexpr char kEmpty[] = "";
constexpr char kNoError[] = "No Error";

constexpr char kErrCreateEmpty[] = "CXMLParser::Create - XML may not be NULL or empty.";
constexpr char kErrFragmentParams[] = "CXMLParser::CreateFromFragment - Parameters may not be NULL or empty.";
using xmlreader::kErrCreateMemory;
using xmlreader::kErrFragmentMemory;

// GCC names an AddressSanitizer build with a macro, Clang with a feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RC_XML_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SSE2__) && !defined(__SANITIZE_ADDRESS__) && !defined(RC_XML_ADDRESS_SANITIZER)
#define RC_XML_BLOCK_MEASURE 1
#endif

// Copies the text at `from` to `to` up to and with its terminator, or its
// first `limit` bytes when it is longer; the length copied, so `limit` when
// no terminator was found. Finding the length and copying in one pass reads
// a big text once instead of twice. Loads are aligned 16-byte blocks (64
// bytes a step where there is no terminator), so none reaches into a page
// behind the terminator's; a sanitized build, which would take the bytes
// behind the terminator for an overrun, copies a byte at a time.
std::size_t CopyMeasured(char* to, const char* from, std::size_t limit) {
  std::size_t i = 0;
#if defined(RC_XML_BLOCK_MEASURE)
  auto aligned = [&](std::size_t a) { return (reinterpret_cast<std::uintptr_t>(from + i) & (a - 1)) == 0; };
  for (; i < limit && !aligned(16); ++i) {
    if (!(to[i] = from[i])) return i;
  }
  const __m128i zero = _mm_setzero_si128();
  auto load = [&](std::size_t at) { return _mm_load_si128(reinterpret_cast<const __m128i*>(from + at)); };
  auto store = [&](std::size_t at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), v); };
  // Whole lines from each line boundary on while none holds the terminator,
  // single blocks elsewhere: up to the first boundary, through the line that
  // holds it, and behind the last whole line.
  while (i + 16 <= limit) {
    if (aligned(64)) {
      for (; i + 64 <= limit; i += 64) {
        __m128i a = load(i), b = load(i + 16), c = load(i + 32), d = load(i + 48);
        __m128i least = _mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(least, zero))) break;
        store(i, a);
        store(i + 16, b);
        store(i + 32, c);
        store(i + 48, d);
      }
      if (i + 16 > limit) break;
    }
    __m128i v = load(i);
    int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
    store(i, v);
    if (hits) return i + static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(hits)));
    i += 16;
  }
#endif
  for (; i < limit; ++i) {
    if (!(to[i] = from[i])) return i;
  }
  return limit;
}

// Node memory a text of `length` bytes at `text` can need: every element
// starts with "<" and every attribute has its "=", so their count bounds the
// nodes (an element's end tag counts once more). Only texts that fit a
// block are counted; a bigger one starts with the biggest block anyway.
std::size_t NodeBytesFor(const char* text, std::size_t length) {
  if (length >= kXmlBlockBytes) return kXmlBlockBytes;
  std::size_t marks = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Hits are summed per byte lane, four chunks of 16 bytes a round while
  // they last, then single chunks, then the last chunk of the text with the
  // lanes counted before masked off (at most 62 * 4 + 3 + 1 hits, so no
  // lane reaches 256), then across the lanes.
  // "<" (0x3C) and "=" (0x3D) differ in the lowest bit only: one compare
  // with that bit set finds both.
  static_assert(('<' | 1) == '=');
  const __m128i low = _mm_set1_epi8(1);
  const __m128i either = _mm_set1_epi8('=');
  auto hitsAt = [&](std::size_t at) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    return _mm_cmpeq_epi8(_mm_or_si128(chunk, low), either);
  };
  // Loaded from kTail + n: the last n lanes set.
  alignas(16) static constexpr unsigned char kTail[32] = {
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  while (i + 16 <= length) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 62 && i + 64 <= length; ++round, i += 64) {
      lanes = _mm_sub_epi8(lanes, _mm_add_epi8(_mm_add_epi8(hitsAt(i), hitsAt(i + 16)),
                                               _mm_add_epi8(hitsAt(i + 32), hitsAt(i + 48))));
    }
    if (i + 64 > length) {
      for (; i + 16 <= length; i += 16) lanes = _mm_sub_epi8(lanes, hitsAt(i));
      if (i < length) {
        __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTail + (length - i)));
        lanes = _mm_sub_epi8(lanes, _mm_and_si128(hitsAt(length - 16), keep));
        i = length;
      }
    }
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    marks += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < length; ++i) marks += text[i] == '<' || text[i] == '=';
  return marks * sizeof(CXMLNode);
}

}  // namespace

// ---- lifetime and the document's text ---------------------------------------

CXMLParser::CXMLParser() : m_pszError(kEmpty) { std::memcpy(m_szError, kNoError, sizeof kNoError); }

CXMLParser::~CXMLParser() { Reset(); }

// A big text's buffer is never written once parsed, so a document and its
// copies share it: its block starts with the count of documents that hold
// it, and the last one to let go gives the block back.
struct CXMLParser::SharedText {
  std::atomic<std::uint32_t> holders;
};

void CXMLParser::FreeBuffer() {
  if (m_bOwnBuffer == kBufferHeap) XmlHeapFree(m_pBufferBlock ? m_pBufferBlock : m_pszBuffer);
  if (m_bOwnBuffer == kBufferSpare &&
      static_cast<SharedText*>(m_pBufferBlock)->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
    XmlTextGive(m_pBufferBlock, m_nBufferCapacity);
  m_pszBuffer = nullptr;
  m_pBufferBlock = nullptr;
  m_bOwnBuffer = 0;
  m_dwBufferLength = 0;
}

void CXMLParser::Reset() {
  // An object that holds nothing (a new one, as most messages get) has
  // nothing to give back.
  if (!m_pszBuffer && !m_pBufferBlock && !m_bOwnBuffer && !m_cPool.m_pBlocks && !m_cRoot.HasName() &&
      !m_cRoot.StoredValue() && !m_cRoot.FirstInList() && !m_cDeclarations.FirstInList())
    return;
  m_cRoot.SetNamePtr(nullptr);
  m_cRoot.SetValuePtr(nullptr);
  m_cRoot.DeleteChildren();
  m_cDeclarations.DeleteChildren();
  m_cPool.Release();
  FreeBuffer();
}

// From the object alone, without touching the blocks (a released message's
// blocks are cold): they double in size as a document grows, so the newest
// one's size times their count bounds them all.
std::size_t CXMLParser::Footprint() const {
  if (m_cPool.m_pUnitEnd || m_cPool.m_dwCachedBlocks > kFootprintBlocksMax) return SIZE_MAX;
  std::size_t bytes = m_bOwnBuffer == kBufferPool ? 0 : m_dwBufferLength;
  if (m_cPool.m_pBlocks) bytes += std::size_t{m_cPool.m_dwCachedBlocks} << m_cPool.m_uCurrentShift;
  return bytes;
}

// Copies the text into a buffer of the object's own and terminates it. A
// small text shares the first node block; a big one gets a heap block.
bool CXMLParser::LoadBuffer(const char* text, std::size_t length) {
  if (length >= 0xFFFFFFFFu) return false;
  char* copy;
  if (length + 1 <= CXMLNodePool::kMaxBytes) {
    m_cPool.Plan(length + 1 + NodeBytesFor(text, length));
    copy = m_cPool.TakeBytes(length + 1);
    if (!copy) return false;
    m_bOwnBuffer = kBufferPool;
  } else {
    std::size_t capacity;
    char* block = static_cast<char*>(XmlTextTake(kLongTextRoom + length + 1, &capacity));
    if (!block) return false;
    copy = HoldLongText(block, capacity, text);
  }
  std::memcpy(copy, text, length);
  copy[length] = 0;
  m_pszBuffer = copy;
  m_dwBufferLength = static_cast<std::uint32_t>(length + 1);
  return true;
}

// A long copy whose destination lies a little ahead of its source in the
// 4 kB page cycle runs many times slower on common processors (its stores
// alias the loads that follow them), so a long text is placed half a page
// away from its source. The room the copy of `text` starts at.
__attribute__((noinline)) char* CXMLParser::HoldLongText(char* block, std::size_t capacity, const char* text) {
  new (block) SharedText{1};
  char* room = block + kSharedTextRoom;
  std::uintptr_t want = (reinterpret_cast<std::uintptr_t>(text) + kPage / 2) & (kPage - 1);
  std::uintptr_t have = reinterpret_cast<std::uintptr_t>(room) & (kPage - 1);
  m_pBufferBlock = block;
  m_nBufferCapacity = capacity;
  m_bOwnBuffer = kBufferSpare;
  return room + ((want - have) & (kPage - 1));
}

// Out of line, like HoldLongText, so that Create stays short for messages.
// A text too long for a node block, of a length not known yet: copied and
// measured in one pass into the thread's spare long text when it has one
// (a big document mostly follows one of about its size), measured first
// otherwise, or when it is longer than the spare.
__attribute__((noinline)) bool CXMLParser::LoadLongText(const char* text, std::size_t& length) {
  std::size_t capacity = XmlLongTextSpare();
  std::size_t known = 0;
  if (capacity > kLongTextRoom + 1) {
    char* block = static_cast<char*>(XmlTextTake(capacity, &capacity));
    if (!block) return false;
    char* copy = HoldLongText(block, capacity, text);
    std::size_t limit = capacity - static_cast<std::size_t>(copy - block) - 1;
    length = CopyMeasured(copy, text, limit);
    if (length < limit && length < 0xFFFFFFFFu) {
      m_pszBuffer = copy;
      m_dwBufferLength = static_cast<std::uint32_t>(length + 1);
      return true;
    }
    FreeBuffer();
    known = limit;
  }
  length = known + std::strlen(text + known);
  return LoadBuffer(text, length);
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
  std::size_t length = strnlen(text, CXMLNodePool::kMaxBytes);
  if (length < CXMLNodePool::kMaxBytes ? !LoadBuffer(text, length) : !LoadLongText(text, length)) {
    m_pszError = kErrCreateMemory;
    return false;
  }
  return Parse(text, length, nullptr);
}

// A short root name is kept in the object itself: the name the socket gives
// every message then costs neither a heap block nor the module-wide comms
// lock, which a host reading another message on its own thread may hold.
void CXMLParser::SetFragmentRootName(const char* rootName) {
  std::size_t n = std::strlen(rootName);
  if (n < sizeof m_szRootName) {
    std::memcpy(m_szRootName, rootName, n + 1);
    m_cRoot.BorrowName(m_szRootName, static_cast<std::uint32_t>(n));
  } else {
    m_cRoot.SetName(rootName);
  }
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
    SetFragmentRootName(rootName);
    return true;
  }
  if (!LoadBuffer(text, length)) {
    m_pszError = kErrFragmentMemory;
    return false;
  }
  SetFragmentRootName(rootName);
  return Parse(text, length, rootName);
}

bool CXMLParser::AdoptFragment(void* block, std::size_t offset, std::size_t length, const char* rootName) {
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
  SetFragmentRootName(rootName);
  if (!length) return true;
  m_cPool.Plan(NodeBytesFor(m_pszBuffer, length));
  return ParseTracked(true);
}

// ---- table of operations ----------------------------------------------------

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

// ---- typed writes and reads -------------------------------------------------

using xmltyped::NumberText;

CXMLNode* CXMLParser::SetDWord(const char* path, std::uint32_t value, rc_bool asAttribute) {
  return SetText(path, NumberText::Unsigned(value).c_str(), asAttribute);
}

CXMLNode* CXMLParser::SetInt64(const char* path, std::int64_t value, rc_bool asAttribute) {
  return SetText(path, NumberText::Signed(value).c_str(), asAttribute);
}

// Unlike the node's, stored as a copy through SetText like any other number.
CXMLNode* CXMLParser::SetBool(const char* path, std::uint8_t value, rc_bool asAttribute) {
  return SetText(path, xmltyped::BoolText(value), asAttribute);
}

CXMLNode* CXMLParser::SetByte(const char* path, std::uint8_t value, rc_bool asAttribute) {
  return SetText(path, NumberText::Unsigned(value).c_str(), asAttribute);
}

CXMLNode* CXMLParser::SetFloat(const char* path, float value, rc_bool asAttribute) {
  return SetText(path, NumberText::Real(static_cast<double>(value), xmltyped::kParserRealDigits).c_str(),
                 asAttribute);
}

CXMLNode* CXMLParser::SetWord(const char* path, std::uint16_t value, rc_bool asAttribute) {
  return SetText(path, NumberText::Unsigned(value).c_str(), asAttribute);
}

CXMLNode* CXMLParser::SetUInt(const char* path, std::uint32_t value, rc_bool asAttribute) {
  return SetText(path, NumberText::Unsigned(value).c_str(), asAttribute);
}

CXMLNode* CXMLParser::SetLong(const char* path, std::int32_t value, rc_bool asAttribute) {
  return SetText(path, NumberText::Signed(value).c_str(), asAttribute);
}

CXMLNode* CXMLParser::SetInt(const char* path, std::int32_t value, rc_bool asAttribute) {
  return SetText(path, NumberText::Signed(value).c_str(), asAttribute);
}

CXMLNode* CXMLParser::SetDouble(const char* path, double value, rc_bool asAttribute) {
  return SetText(path, NumberText::Real(value, xmltyped::kParserRealDigits).c_str(), asAttribute);
}

relaycomms::rc_bool CXMLParser::GetText(const char* path, const char** out) {
  return xmltyped::ReadText("CXMLParser::GetText", out, [&] { return FindNode(path); });
}

// The parser object's typed reads take their text from GetText.
namespace {
auto TextAt(CXMLParser* parser, const char* path) {
  return [parser, path](const char** text) -> bool { return parser->GetText(path, text); };
}
}  // namespace

relaycomms::rc_bool CXMLParser::GetDWord(const char* path, std::uint32_t* out) {
  return xmltyped::Read("CXMLParser::GetDWord", out, TextAt(this, path), xmltyped::ToDWord);
}

relaycomms::rc_bool CXMLParser::GetInt64(const char* path, std::int64_t* out) {
  return xmltyped::Read("CXMLParser::GetInt64", out, TextAt(this, path), xmltyped::ToInt64);
}

relaycomms::rc_bool CXMLParser::GetBool(const char* path, std::uint8_t* out) {
  return xmltyped::Read("CXMLParser::GetBool", out, TextAt(this, path),
                        xmltyped::ToBool<xmltyped::EmptyBool::kTrue>);
}

relaycomms::rc_bool CXMLParser::GetByte(const char* path, std::uint8_t* out) {
  return xmltyped::Read("CXMLParser::GetByte", out, TextAt(this, path), xmltyped::ToByte);
}

relaycomms::rc_bool CXMLParser::GetFloat(const char* path, float* out) {
  return xmltyped::Read("CXMLParser::GetFloat", out, TextAt(this, path), xmltyped::ToFloat);
}

relaycomms::rc_bool CXMLParser::GetWord(const char* path, std::uint16_t* out) {
  return xmltyped::Read("CXMLParser::GetWord", out, TextAt(this, path),
                        xmltyped::ToWord<xmltyped::WordRead::kTruncated>);
}

relaycomms::rc_bool CXMLParser::GetUInt(const char* path, std::uint32_t* out) {
  return xmltyped::Read("CXMLParser::GetUInt", out, TextAt(this, path), xmltyped::ToDWord);
}

relaycomms::rc_bool CXMLParser::GetLong(const char* path, std::int32_t* out) {
  return xmltyped::Read("CXMLParser::GetLong", out, TextAt(this, path), xmltyped::ToLong);
}

relaycomms::rc_bool CXMLParser::GetInt(const char* path, std::int32_t* out) {
  return xmltyped::Read("CXMLParser::GetInt", out, TextAt(this, path), xmltyped::ToLong);
}

relaycomms::rc_bool CXMLParser::GetDouble(const char* path, double* out) {
  return xmltyped::Read("CXMLParser::GetDouble", out, TextAt(this, path), xmltyped::ToDouble);
}

#define RC_XML_DEFAULT(Name, Type)                             \
  Type CXMLParser::Name##Default(const char* path, Type def) { \
    Type value;                                                \
    return Name(path, &value) ? value : def;                   \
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

// ---- lookup and output ------------------------------------------------------

CXMLNode* CXMLParser::GetRootNode() { return m_cRoot.HasName() ? &m_cRoot : nullptr; }

CXMLNode* CXMLParser::FindNode(const char* path) {
  const char* rootName = m_cRoot.GetName();
  if (!rootName || !path) return nullptr;
  if (!std::strcmp(path, rootName)) return &m_cRoot;
  if (!*path) return nullptr;
  if (std::strlen(path) > static_cast<std::size_t>(CToken::kWindow)) {
    CToken token(path, '/', false);
    if (std::strcmp(token.NextToken(), rootName) != 0) return nullptr;
    CXMLNode* current = &m_cRoot;
    while (current && token.MoreTokens()) current = current->FindChild(token.NextToken());
    return current;
  }
  // The first section names the root, the rest is looked up below it (see
  // CXMLNode::FindPath).
  const char* cut = std::strchr(path, '/');
  if (!cut) return nullptr;  // the whole path, which is not the root's name
  std::size_t first = static_cast<std::size_t>(cut - path);
  if (std::strncmp(path, rootName, first) != 0 || rootName[first] != 0) return nullptr;
  return m_cRoot.FindPath(cut + 1);
}

relaycomms::rc_bool CXMLParser::GetXML(char*& buffer, std::uint32_t& capacity, std::uint32_t& length,
                                       rc_bool withDeclarations, rc_bool indent, rc_bool withRootTag,
                                       std::uint32_t, rc_bool* exceedsLimit) {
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

// ---- copies -----------------------------------------------------------------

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
inline const char* CXMLParser::CopyNodeText(const char* text, std::uint32_t& length, const char* base,
                                            std::size_t size, std::ptrdiff_t shift, bool& owned) {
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
inline bool CXMLParser::CopyNodeTexts(CXMLNode* to, const CXMLNode& from, const char* base, std::size_t size,
                                      std::ptrdiff_t shift) {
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

#if defined(RC_XML_WIDE_COPY)
namespace {

// The node layout the wide copy is written for: the table pointer, then the
// seven pointers (name, value, decoded text, first and last child, next,
// parent), then counts and marks, 96 bytes in all. CopyBlocks checks it
// against the real one before it takes this way.
constexpr std::size_t kWideNodeBytes = 96;

// Copies `count` nodes from `from` to `to`, moving their pointers by the
// common rules of CopyBlocks, four at a time: a pointer into the node's own
// block (or, for names and values, into the text range) moves by that
// region's shift, null stays null, a parent that is the source's root
// becomes the copy's, and the decoded text and the counts are kept. A node
// with a pointer that fits none of these is listed in `odd` for the caller,
// which moves its pointers one by one. Returns how many were listed.
//
// With kStream the copy bypasses the caches (for a big document, whose
// copy would only push its source out of them on its way to memory): each
// node is then written as three aligned 32-byte stores, the last of which
// carries the next node's table pointer, so `to + 8` must be aligned to 32.
template <bool kStream>
__attribute__((target("avx2"))) std::uint32_t CopyNodesWide(const char* from, char* to, std::uint32_t count,
                                                            std::uintptr_t own, std::uintptr_t ownSize,
                                                            std::ptrdiff_t delta, std::uintptr_t textFrom,
                                                            std::uintptr_t textSize, std::ptrdiff_t textShift,
                                                            std::uintptr_t rootFrom, std::uintptr_t rootTo,
                                                            std::uint32_t* odd) {
  // Unsigned range tests as signed compares: (p - start) ^ sign < size ^ sign.
  const long long sign = static_cast<long long>(std::uint64_t{1} << 63);
  const auto biased = [&](std::uintptr_t size) { return static_cast<long long>(size) ^ sign; };
  // A lane that is kept takes every value but one as inside, moved by 0; the
  // one it does not (all ones) only sends its node the slow way.
  const long long all = biased(~std::uintptr_t{0});
  const __m256i signs = _mm256_set1_epi64x(sign);
  const __m256i zero = _mm256_setzero_si256();
  const auto ll = [](auto v) { return static_cast<long long>(v); };
  // Bytes 8 to 39: name, value, decoded text, first child.
  const __m256i startA = _mm256_setr_epi64x(ll(textFrom), ll(textFrom), 0, ll(own));
  const __m256i sizeA = _mm256_setr_epi64x(biased(textSize), biased(textSize), all, biased(ownSize));
  const __m256i shiftA = _mm256_setr_epi64x(ll(textShift), ll(textShift), 0, ll(delta));
  // Bytes 40 to 71: last child, next, parent, the first counts.
  const __m256i startB = _mm256_setr_epi64x(ll(own), ll(own), ll(own), 0);
  const __m256i sizeB = _mm256_setr_epi64x(biased(ownSize), biased(ownSize), biased(ownSize), all);
  const __m256i shiftB = _mm256_setr_epi64x(ll(delta), ll(delta), ll(delta), 0);
  // A parent that is the source's root (the top elements of a message and
  // the root's attributes) becomes the copy's root.
  const __m256i rootB = _mm256_set1_epi64x(ll(rootFrom));
  const __m256i parentLane = _mm256_setr_epi64x(0, 0, -1, 0);
  const __m256i rootCopy = _mm256_set1_epi64x(ll(rootTo));
  std::uint32_t odds = 0;
  for (std::uint32_t i = 0; i < count; ++i, from += kWideNodeBytes, to += kWideNodeBytes) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 8));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 40));
    __m256i inA = _mm256_cmpgt_epi64(sizeA, _mm256_xor_si256(_mm256_sub_epi64(a, startA), signs));
    __m256i inB = _mm256_cmpgt_epi64(sizeB, _mm256_xor_si256(_mm256_sub_epi64(b, startB), signs));
    __m256i isRoot = _mm256_and_si256(_mm256_cmpeq_epi64(b, rootB), parentLane);
    __m256i ok = _mm256_and_si256(_mm256_or_si256(inA, _mm256_cmpeq_epi64(a, zero)),
                                  _mm256_or_si256(_mm256_or_si256(inB, isRoot), _mm256_cmpeq_epi64(b, zero)));
    const __m256i movedA = _mm256_add_epi64(a, _mm256_and_si256(inA, shiftA));
    const __m256i movedB =
        _mm256_blendv_epi8(_mm256_add_epi64(b, _mm256_and_si256(inB, shiftB)), rootCopy, isRoot);
    if (kStream && i + 1 < count) {
      if (i == 0) std::memcpy(to, from, 8);
      _mm256_stream_si256(reinterpret_cast<__m256i*>(to + 8), movedA);
      _mm256_stream_si256(reinterpret_cast<__m256i*>(to + 40), movedB);
      _mm256_stream_si256(reinterpret_cast<__m256i*>(to + 72),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 72)));
    } else {
      if (!kStream || i == 0) std::memcpy(to, from, 8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 8), movedA);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 40), movedB);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 72),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 72)));
      std::memcpy(to + 88, from + 88, 8);
    }
    if (_mm256_movemask_epi8(ok) != -1) odd[odds++] = i;
  }
  // The streamed stores are ordered before anything that publishes the copy.
  if (kStream) _mm_sfence();
  return odds;
}

}  // namespace
#endif

namespace {

// Regions of one size in the source, each aligned to its size (64 kB blocks,
// 2 MB units), and where their copies lie: open addressing in a table of at
// least twice as many slots as regions, so that every probe ends.
class RegionMap {
 public:
  struct Slot {
    std::uintptr_t from;  // 0 for an empty slot
    char* to;
  };
  // `capacity` a power of two, or 0 for a map that holds nothing.
  RegionMap(Slot* slots, std::size_t capacity, unsigned shift)
      : slots_(capacity ? slots : nullptr), mask_(capacity - 1), shift_(shift) {
    for (std::size_t i = 0; i < capacity; ++i) slots[i] = {0, nullptr};
  }
  // The slot of the region that holds `address`, or the empty one where it
  // goes.
  Slot& Find(std::uintptr_t address) const {
    const std::uintptr_t region = address >> shift_ << shift_;
    for (std::size_t i = (address >> shift_) & mask_;; i = (i + 1) & mask_)
      if (slots_[i].from == region || !slots_[i].from) return slots_[i];
  }
  void Add(std::uintptr_t region, char* to) { Find(region) = {region, to}; }
  // Where `address` lies in the copy, or 0 when no listed region holds it.
  std::uintptr_t Move(std::uintptr_t address) const {
    if (!slots_) return 0;
    const Slot& slot = Find(address);
    return slot.from ? reinterpret_cast<std::uintptr_t>(slot.to) + (address - slot.from) : 0;
  }

 private:
  Slot* slots_;
  std::size_t mask_;
  unsigned shift_;
};

}  // namespace

// The common node goes the short way: its texts lie in the source's buffer,
// so the copy's are the same offsets in the copied buffer, and its counts are
// the source's (every child is copied, named or not), so appending a child
// changes no count. Anything else takes CopyNodeTexts.
// A parsed document usually lives entirely in its pool (a message in a few
// cached blocks, a big document in 2 MB units too), its texts in its buffer:
// then the blocks are copied whole and every pointer in them is moved to the
// same place in the copy, which costs far less than building the nodes
// again. Anything the block copy cannot reproduce exactly (heap memory of a
// node, heap children, texts borrowed from elsewhere) sends the copy the
// other way, CopyTree.
int CXMLParser::CopyBlocks(const CXMLParser& sourceDocument) {
  const CXMLNodePool& from = sourceDocument.m_cPool;
  const CXMLNode& source = sourceDocument.m_cRoot;
  if (!from.m_pBlocks || !source.m_pszName || source.m_bHeapChildren) return kCopyWalk;
  from.Settle();
  // Source block -> copy block. A block of the biggest size is found by its
  // address bits above its size, a 2 MB unit (whose 64 kB blocks all move
  // by the same distance) likewise; the few smaller blocks a document starts
  // with are looked up one by one.
  std::size_t cachedBig = 0, units = 0;
  struct Small {
    std::uintptr_t from;
    std::uintptr_t size;
    char* to;
  } small[kXmlBlockSizes];
  std::size_t smallCount = 0;
  for (auto* b = from.m_pBlocks; b; b = b->next) {
    if (b->hasOwners) return kCopyWalk;
    if (b->kind != CXMLNodePool::kCached) {
      units += b->kind == CXMLNodePool::kUnitHead;
    } else if (b->shift == kXmlBlockMaxShift) {
      ++cachedBig;
    } else {
      if (smallCount == kXmlBlockSizes) return kCopyWalk;
      small[smallCount++] = {reinterpret_cast<std::uintptr_t>(b), std::uintptr_t{1} << b->shift, nullptr};
    }
  }
  if (cachedBig > CXMLNodePool::kCachedBlocksMax) return kCopyWalk;
  RegionMap::Slot blockSlots[2 * CXMLNodePool::kCachedBlocksMax];
  std::size_t blockCapacity = cachedBig ? 2 : 0;
  while (blockCapacity && blockCapacity < 2 * cachedBig) blockCapacity *= 2;
  RegionMap blocks(blockSlots, blockCapacity, kXmlBlockMaxShift);
  // A big document's units are listed on the heap, for as long as the copy
  // takes.
  struct UnitSlots {
    RegionMap::Slot* slots = nullptr;
    ~UnitSlots() { XmlHeapFree(slots); }
  } unitSlots;
  std::size_t unitCapacity = units ? 16 : 0;
  while (unitCapacity && unitCapacity < 2 * units) unitCapacity *= 2;
  if (units) {
    unitSlots.slots = static_cast<RegionMap::Slot*>(XmlHeapAlloc(unitCapacity * sizeof(RegionMap::Slot)));
    if (!unitSlots.slots) return kCopyNoMemory;
  }
  RegionMap unitMap(unitSlots.slots, unitCapacity, kXmlLargeUnitShift);
  // The buffer: in the source's blocks it comes with them, a big text's is
  // shared, and any other (an adopted block) is copied to the heap. The copy
  // holds it from here on, so every way out lets go of it.
  const char* base = sourceDocument.m_pszBuffer;
  std::size_t size = base ? sourceDocument.m_dwBufferLength : 0;
  char* heapBuffer = nullptr;
  const bool shared = size && sourceDocument.m_bOwnBuffer == kBufferSpare;
  if (shared) {
    static_cast<SharedText*>(sourceDocument.m_pBufferBlock)->holders.fetch_add(1, std::memory_order_relaxed);
    m_pszBuffer = sourceDocument.m_pszBuffer;
    m_pBufferBlock = sourceDocument.m_pBufferBlock;
    m_nBufferCapacity = sourceDocument.m_nBufferCapacity;
    m_bOwnBuffer = kBufferSpare;
    m_dwBufferLength = static_cast<std::uint32_t>(size);
  } else if (size && sourceDocument.m_bOwnBuffer != kBufferPool) {
    heapBuffer = static_cast<char*>(XmlHeapAlloc(size));
    if (!heapBuffer) return kCopyNoMemory;
    std::memcpy(heapBuffer, base, size);
    m_pszBuffer = heapBuffer;
    m_bOwnBuffer = kBufferHeap;
    m_dwBufferLength = static_cast<std::uint32_t>(size);
  }
  // Whether the texts lie apart from the blocks, in a buffer of their own.
  const bool apart = shared || heapBuffer;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(base);
  const std::ptrdiff_t shift = heapBuffer ? heapBuffer - base : 0;
  // Take and fill the copy's blocks, chained in the same order. A unit is
  // taken when the first of its blocks comes (the newest, listed right
  // before the others and its head, with nothing taken in between), so
  // whenever a take fails every unit taken so far is in the chain and goes
  // back with it.
  CXMLNodePool& to = m_cPool;
  auto giveUp = [&] {
    to.Release();
    FreeBuffer();
    return kCopyNoMemory;
  };
  CXMLNodePool::Block* last = nullptr;
  for (auto* b = from.m_pBlocks; b; b = b->next) {
    const auto address = reinterpret_cast<std::uintptr_t>(b);
    CXMLNodePool::Block* c;
    if (b->kind == CXMLNodePool::kCached) {
      c = static_cast<CXMLNodePool::Block*>(XmlBlockTake(b->shift));
      if (!c) return giveUp();
      ++to.m_dwCachedBlocks;
      if (b->shift == kXmlBlockMaxShift) {
        blocks.Add(address, reinterpret_cast<char*>(c));
      } else {
        for (std::size_t i = 0; i < smallCount; ++i)
          if (small[i].from == address) small[i].to = reinterpret_cast<char*>(c);
      }
    } else {
      RegionMap::Slot& unit = unitMap.Find(address);
      if (!unit.from) {
        void* taken = XmlUnitTake();
        if (!taken) return giveUp();
        unit = {address & ~(kXmlLargeUnit - 1), static_cast<char*>(taken)};
      }
      c = reinterpret_cast<CXMLNodePool::Block*>(unit.to + (address - unit.from));
    }
    std::size_t nodes = CXMLNodePool::kHeader + static_cast<std::size_t>(b->used) * sizeof(CXMLNode);
    std::memcpy(reinterpret_cast<char*>(c) + b->floor, reinterpret_cast<const char*>(b) + b->floor,
                (std::size_t{1} << b->shift) - b->floor);
    c->next = nullptr;
    c->used = b->used;
    c->floor = b->floor;
    c->kind = b->kind;
    c->hasOwners = 0;
    c->shift = b->shift;
    if (last) {
      last->next = c;
    } else {
      to.m_pBlocks = c;
    }
    last = c;
    if (b == from.m_pCurrent) {
      to.m_pCurrent = c;
      to.m_uCurrentShift = c->shift;
      to.m_pNextNode = reinterpret_cast<char*>(c) + nodes;
      to.m_pTextFloor = reinterpret_cast<char*>(c) + b->floor;
      if (b->kind != CXMLNodePool::kCached)
        to.m_pUnitEnd = reinterpret_cast<char*>(c) - (address & (kXmlLargeUnit - 1)) + kXmlLargeUnit;
    }
  }
  // Moves a pointer into the source's blocks or buffer to the copy; anything
  // else cannot be reproduced. Out of line: the copy's loop calls it only for
  // pointers that leave their node's block or unit, and keeps its registers.
  bool foreign = false;
  auto far = [&](std::uintptr_t address) __attribute__((noinline))->std::uintptr_t {
    if (!address) return 0;
    if (std::uintptr_t moved = unitMap.Move(address)) return moved;
    if (std::uintptr_t moved = blocks.Move(address)) return moved;
    for (std::size_t i = 0; i < smallCount; ++i)
      if (address - small[i].from < small[i].size)
        return reinterpret_cast<std::uintptr_t>(small[i].to) + (address - small[i].from);
    if (apart && address - start < size) return address + shift;
    if (address == reinterpret_cast<std::uintptr_t>(&source)) return reinterpret_cast<std::uintptr_t>(&m_cRoot);
    // The declarations stay behind: their nodes are copied with the blocks
    // but nothing in the copy reaches them.
    if (address == reinterpret_cast<std::uintptr_t>(&sourceDocument.m_cDeclarations)) return 0;
    foreign = true;
    return 0;
  };
  auto move = [&](auto* pointer) -> decltype(pointer) {
    return reinterpret_cast<decltype(pointer)>(far(reinterpret_cast<std::uintptr_t>(pointer)));
  };
#if defined(RC_XML_WIDE_COPY)
  // The wide copy knows the node's layout; a node laid out otherwise is
  // copied field by field below.
  const auto at = [&](const void* field) {
    return static_cast<std::size_t>(static_cast<const char*>(field) - reinterpret_cast<const char*>(&source));
  };
  const bool wide = CpuHasWideVectors() && sizeof(CXMLNode) == kWideNodeBytes && at(&source.m_pszName) == 8 &&
                    at(&source.m_pszValue) == 16 && at(&source.m_pszText) == 24 &&
                    at(&source.m_pFirstChild) == 32 && at(&source.m_pLastChild) == 40 &&
                    at(&source.m_pNext) == 48 && at(&source.m_pParent) == 56;
#endif
  // Each node is copied and its pointers moved in the same pass. Most lead
  // into the block of the node that holds them (for a block of a unit, into
  // its unit); names and values of a text too big for the blocks lead into
  // the copied buffer.
  const CXMLNodePool::Block* b = from.m_pBlocks;
  for (auto* c = to.m_pBlocks; c; c = c->next, b = b->next) {
    const bool inUnit = b->kind != CXMLNodePool::kCached;
    const auto own = reinterpret_cast<std::uintptr_t>(b) & (inUnit ? ~(kXmlLargeUnit - 1) : ~std::uintptr_t{0});
    const std::uintptr_t ownSize = inUnit ? kXmlLargeUnit : std::uintptr_t{1} << b->shift;
    const std::ptrdiff_t delta = reinterpret_cast<char*>(c) - reinterpret_cast<const char*>(b);
    // The common cases (inside, or null) are settled without a branch that
    // depends on the node's kind, which alternates unpredictably.
    auto moveNode = [&](auto* pointer) -> decltype(pointer) {
      auto address = reinterpret_cast<std::uintptr_t>(pointer);
      bool inside = address - own < ownSize;
      if (__builtin_expect(!inside && address, 0)) return move(pointer);
      return reinterpret_cast<decltype(pointer)>(address + (inside ? delta : 0));
    };
    // Where the texts mostly are: the copied buffer when there is one, the
    // node's own block otherwise.
    const std::uintptr_t textFrom = apart ? start : own;
    const std::uintptr_t textSize = apart ? size : ownSize;
    const std::ptrdiff_t textShift = apart ? shift : delta;
    auto moveText = [&](const char* text) -> const char* {
      auto address = reinterpret_cast<std::uintptr_t>(text);
      bool inside = address - textFrom < textSize;
      if (__builtin_expect(!inside && address, 0)) {
        if (address - own < ownSize) return text + delta;
        return move(text);
      }
      return reinterpret_cast<const char*>(address + (inside ? textShift : 0));
    };
    const auto* node =
        reinterpret_cast<const CXMLNode*>(reinterpret_cast<const char*>(b) + CXMLNodePool::kHeader);
    auto* out = reinterpret_cast<CXMLNode*>(reinterpret_cast<char*>(c) + CXMLNodePool::kHeader);
    // Every byte of the copy is written once: the table pointer in front of
    // the fields, the moved pointers, and the counts and marks behind them.
    // (The offsets are taken from a node that exists: a block may hold none.)
    const std::size_t head = reinterpret_cast<const char*>(&source.m_pszName) -
                             reinterpret_cast<const char*>(&source);
    const std::size_t tail = reinterpret_cast<const char*>(&source.m_dwAttributes) -
                             reinterpret_cast<const char*>(&source);
    const std::uint32_t used = c->used;
#if defined(RC_XML_WIDE_COPY)
    if (wide) {
      std::uint32_t odd[kXmlBlockBytes / sizeof(CXMLNode) + 1];
      const bool stream = inUnit && !((reinterpret_cast<std::uintptr_t>(out) + 8) & 31);
      std::uint32_t odds =
          (stream ? CopyNodesWide<true> : CopyNodesWide<false>)(reinterpret_cast<const char*>(node),
                                                                reinterpret_cast<char*>(out), used, own, ownSize,
                                                                delta, textFrom, textSize, textShift,
                                                                reinterpret_cast<std::uintptr_t>(&source),
                                                                reinterpret_cast<std::uintptr_t>(&m_cRoot), odd);
      for (std::uint32_t k = 0; k < odds; ++k) {
        const CXMLNode* n = node + odd[k];
        CXMLNode* o = out + odd[k];
        o->m_pszName = moveText(n->m_pszName);
        o->m_pszValue = moveText(n->m_pszValue);
        o->m_pFirstChild = moveNode(n->m_pFirstChild);
        o->m_pLastChild = moveNode(n->m_pLastChild);
        o->m_pNext = moveNode(n->m_pNext);
        o->m_pParent = moveNode(n->m_pParent);
      }
      continue;
    }
#endif
    for (std::uint32_t i = 0; i < used; ++i, ++node, ++out) {
      auto* to = reinterpret_cast<char*>(out);
      const auto* from = reinterpret_cast<const char*>(node);
      std::memcpy(to, from, head);
      std::memcpy(to + tail, from + tail, sizeof(CXMLNode) - tail);
      out->m_pszText = node->m_pszText;
      out->m_pszName = moveText(node->m_pszName);
      out->m_pszValue = moveText(node->m_pszValue);
      out->m_pFirstChild = moveNode(node->m_pFirstChild);
      out->m_pLastChild = moveNode(node->m_pLastChild);
      out->m_pNext = moveNode(node->m_pNext);
      out->m_pParent = moveNode(node->m_pParent);
    }
  }
  CXMLNode* first = move(source.m_pFirstChild);
  CXMLNode* lastChild = move(source.m_pLastChild);
  if (foreign) {
    to.Release();
    FreeBuffer();
    return kCopyWalk;
  }
  if (size && !apart) {
    m_pszBuffer = move(sourceDocument.m_pszBuffer);
    m_bOwnBuffer = kBufferPool;
    m_dwBufferLength = static_cast<std::uint32_t>(size);
  }
  if (!CopyNodeTexts(&m_cRoot, source, base, apart ? size : 0, shift)) return kCopyNoMemory;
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
  if (!m_cPool.m_pBlocks) {
    // The copy's first block: room for the source's nodes and pooled texts.
    const CXMLNodePool& from = sourceDocument.m_cPool;
    from.Settle();
    std::size_t need = 0;
    for (auto* b = from.m_pBlocks; b; b = b->next)
      need += b->used * sizeof(CXMLNode) +
              (b->kind == CXMLNodePool::kCached ? (std::size_t{1} << b->shift) - b->floor : 0);
    m_cPool.Plan(need);
  }
  auto inBuffer = [&](const char* text) { return reinterpret_cast<std::uintptr_t>(text) - start < size; };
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
  std::uint8_t blockShift = pool.m_uCurrentShift;
  auto sync = [&] {
    pool.m_pNextNode = next;
    pool.m_pTextFloor = floor;
  };
  auto reload = [&] {
    next = pool.m_pNextNode;
    floor = pool.m_pTextFloor;
    blockShift = pool.m_uCurrentShift;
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
          CXMLNode(parent, from->m_bAttribute, from->m_bDeclaration, nullptr, 0, nullptr, 0, blockShift);
    } else {
      const char* value = from->m_pszValue;
      bool simple = inBuffer(name) && (!value || inBuffer(value));
      to = new (memory) CXMLNode(parent, from->m_bAttribute, from->m_bDeclaration,
                                 simple ? name + shift : nullptr, from->m_dwNameLength,
                                 simple && value ? value + shift : nullptr, from->m_dwValueLength, blockShift);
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
