#include "xml/CXMLNode.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "base/comms_lock.h"
#include "platform/debug_output.h"
#include "xml/CToken.h"
#include "xml/xml_heap.h"
#include "xml/xml_typed.h"

namespace {

constexpr char kEmpty[] = "";

std::uint32_t Length32(const char* text) {
  if (!text) return 0;
  std::size_t n = std::strlen(text);
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

std::uint32_t AddSat(std::uint32_t a, std::uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

// The entity that stands for `c` in stored form, null for a character that
// is kept as it is.
const char* EntityFor(char c) {
  switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
  }
}

// Hands the output variables back to the caller however the write ends:
// when the buffer cannot grow part of the way, the caller still learns which
// block is allocated and how big it is.
class RawOutputScope {
 public:
  RawOutputScope(char*& buffer, std::uint32_t& capacity, std::uint32_t& length, CXMLNode::RawBuffer& out)
      : buffer_(buffer), capacity_(capacity), length_(length), out_(out) {
    out_ = {buffer_, capacity_, length_};
  }
  ~RawOutputScope() {
    buffer_ = out_.data;
    capacity_ = out_.size;
    length_ = out_.length;
  }
  RawOutputScope(const RawOutputScope&) = delete;
  RawOutputScope& operator=(const RawOutputScope&) = delete;

 private:
  char*& buffer_;
  std::uint32_t& capacity_;
  std::uint32_t& length_;
  CXMLNode::RawBuffer& out_;
};

}  // namespace

// ---- table of operations -------------------------------------------------

std::int32_t CXMLNode::QueryInterface(const relaycomms::Guid&, void**) {
  return relaycomms::kResultNotImplemented;
}

std::uint32_t CXMLNode::AddRef() { return 0; }

std::uint32_t CXMLNode::Release() { return 0; }

const char* CXMLNode::GetValue() {
  if (!m_pszValue) return kEmpty;
  // Most values hold no entity and read as they are stored. One that lies
  // in the node's own block (a parsed or copied document's text) stays as
  // it is for as long as the node lives, so it is handed out itself: a
  // decoded copy would be allocated on the reading thread and freed on the
  // one that destroys the document, for every value read.
  if (m_bPooled && !m_bOwnValue && InOwnBlock(m_pszValue) && !std::strchr(m_pszValue, '&')) return m_pszValue;
  CriticalSectionLock lock(&g_csComms);
  std::size_t stored = std::strlen(m_pszValue);
  char* text = static_cast<char*>(XmlHeapRealloc(m_pszText, stored + 1));
  if (!text) return kEmpty;
  m_pszText = text;
  NoteOwnedMemory();
  const char* in = m_pszValue;
  const char* end = in + stored;
  char* out = text;
  while (in < end) {
    if (*in != '&') {
      *out++ = *in++;
      continue;
    }
    std::size_t r = static_cast<std::size_t>(end - in);
    if (r >= 6 && !std::memcmp(in + 1, "quot;", 5)) {
      *out++ = '"';
      in += 6;
    } else if (r >= 6 && !std::memcmp(in + 1, "apos;", 5)) {
      *out++ = '\'';
      in += 6;
    } else if (r >= 5 && !std::memcmp(in + 1, "amp;", 4)) {
      *out++ = '&';
      in += 5;
    } else if (r >= 4 && !std::memcmp(in + 1, "lt;", 3)) {
      *out++ = '<';
      in += 4;
    } else if (r >= 4 && !std::memcmp(in + 1, "gt;", 3)) {
      *out++ = '>';
      in += 4;
    } else {
      *out++ = *in++;
    }
  }
  *out = 0;
  return m_pszText;
}

relaycomms::rc_bool CXMLNode::IsName(const char* name) {
  return m_pszName && name && !std::strcmp(m_pszName, name);
}

// The node's typed reads take their text from GetChildText.
namespace {
auto TextBelow(CXMLNode* node, const char* path) {
  return [node, path](const char** text) -> bool { return node->GetChildText(path, text); };
}
}  // namespace

relaycomms::rc_bool CXMLNode::GetChildDWord(const char* path, std::uint32_t* out) {
  return xmltyped::Read("CXMLNode::GetChildDWord", out, TextBelow(this, path), xmltyped::ToDWord);
}

relaycomms::rc_bool CXMLNode::GetChildInt64(const char* path, std::int64_t* out) {
  return xmltyped::Read("CXMLNode::GetChildInt64", out, TextBelow(this, path), xmltyped::ToInt64);
}

relaycomms::rc_bool CXMLNode::GetChildBool(const char* path, std::uint8_t* out) {
  return xmltyped::Read("CXMLNode::GetChildBool", out, TextBelow(this, path),
                        xmltyped::ToBool<xmltyped::EmptyBool::kNoValue>);
}

relaycomms::rc_bool CXMLNode::GetChildByte(const char* path, std::uint8_t* out) {
  return xmltyped::Read("CXMLNode::GetChildByte", out, TextBelow(this, path), xmltyped::ToByte);
}

relaycomms::rc_bool CXMLNode::GetChildFloat(const char* path, float* out) {
  return xmltyped::Read("CXMLNode::GetChildFloat", out, TextBelow(this, path), xmltyped::ToFloat);
}

relaycomms::rc_bool CXMLNode::GetChildWord(const char* path, std::uint16_t* out) {
  return xmltyped::Read("CXMLNode::GetChildWord", out, TextBelow(this, path),
                        xmltyped::ToWord<xmltyped::WordRead::kInteger>);
}

relaycomms::rc_bool CXMLNode::GetChildUInt(const char* path, std::uint32_t* out) {
  return xmltyped::Read("CXMLNode::GetChildUInt", out, TextBelow(this, path), xmltyped::ToDWord);
}

relaycomms::rc_bool CXMLNode::GetChildLong(const char* path, std::int32_t* out) {
  return xmltyped::Read("CXMLNode::GetChildLong", out, TextBelow(this, path), xmltyped::ToLong);
}

relaycomms::rc_bool CXMLNode::GetChildInt(const char* path, std::int32_t* out) {
  return xmltyped::Read("CXMLNode::GetChildInt", out, TextBelow(this, path), xmltyped::ToLong);
}

relaycomms::rc_bool CXMLNode::GetChildDouble(const char* path, double* out) {
  return xmltyped::Read("CXMLNode::GetChildDouble", out, TextBelow(this, path), xmltyped::ToDouble);
}

relaycomms::rc_bool CXMLNode::GetChildText(const char* path, const char** out) {
  return xmltyped::ReadText("CXMLNode::GetChildText", out, [&] { return FindNode(path); });
}

const char* CXMLNode::GetName() { return m_pszName; }

std::uint32_t CXMLNode::GetAttributeCount() { return m_dwAttributes; }

std::uint32_t CXMLNode::GetChildCount() { return m_dwElements; }

CXMLNode* CXMLNode::GetParent() { return m_pParent; }

CXMLNode* CXMLNode::GetFirstChild() {
  for (CXMLNode* c = m_pFirstChild; c; c = c->m_pNext)
    if (!c->m_bAttribute) return c;
  return nullptr;
}

relaycomms::rc_bool CXMLNode::GetRawXML(char*& buffer, std::uint32_t& capacity, std::uint32_t& length,
                                        rc_bool indent, rc_bool tags, rc_bool terminate, std::uint32_t sizeLimit,
                                        rc_bool* exceedsLimit) {
  if (!m_pszName && !m_bComment) return false;
  if (m_pszName) {
    bool exceeds = sizeLimit == 1 || (sizeLimit != 0 && EstimateRawSize() > sizeLimit);
    if (exceedsLimit) *exceedsLimit = exceeds;
  }
  RawBuffer out;
  RawOutputScope scope(buffer, capacity, length, out);
  WriteRaw(out, indent, tags, terminate);
  return true;
}

void CXMLNode::WriteRaw(RawBuffer& out, bool indent, bool tags, bool terminate) {
  if (m_pszName) {
    if (indent) WriteIndent(out);
    if (m_bDeclaration) {
      AddToRawXML(out, "<?", 2);
    } else if (tags) {
      AddToRawXML(out, "<", 1);
    }
    if (tags) {
      AddToRawXML(out, m_pszName);
      if (m_dwAttributes) {
        for (CXMLNode* c = m_pFirstChild; c; c = c->m_pNext) {
          if (!c->m_bAttribute) continue;
          AddToRawXML(out, " ", 1);
          AddToRawXML(out, c->m_pszName);
          AddToRawXML(out, "=\"", 2);
          AddToRawXML(out, c->m_pszValue);
          AddToRawXML(out, "\"", 1);
        }
      }
    }
    const char* value = m_pszValue ? m_pszValue : kEmpty;
    if (!*value && m_dwElements == 0) {
      if (m_bDeclaration) {
        AddToRawXML(out, "?>", 2);
      } else if (tags) {
        AddToRawXML(out, "/>", 2);
      }
      if (indent) AddToRawXML(out, "\n", 1);
    } else {
      if (tags) AddToRawXML(out, ">", 1);
      AddToRawXML(out, value);
      if (m_dwElements) {
        if (indent) AddToRawXML(out, "\n", 1);
        for (CXMLNode* c = m_pFirstChild; c; c = c->m_pNext) {
          if (c->m_bAttribute) continue;
          c->WriteRaw(out, indent, true, false);
        }
        if (indent) WriteIndent(out);
      }
      if (m_bDeclaration) {
        AddToRawXML(out, "?>", 2);
      } else if (tags) {
        AddToRawXML(out, "</", 2);
        AddToRawXML(out, m_pszName);
        AddToRawXML(out, ">", 1);
      }
      if (indent) AddToRawXML(out, "\n", 1);
    }
    if (terminate) {
      AddToRawXML(out, "_", 1);
      out.data[out.length - 1] = 0;
    }
    return;
  }
  if (m_bComment) {
    if (indent) WriteIndent(out);
    AddToRawXML(out, "<!--", 4);
    AddToRawXML(out, m_pszValue);
    AddToRawXML(out, "-->", 3);
    if (indent) AddToRawXML(out, "\n", 1);
  }
}

CXMLNode* CXMLNode::GetNextSibling() {
  for (CXMLNode* c = m_pNext; c; c = c->m_pNext)
    if (!c->m_bAttribute) return c;
  return nullptr;
}

CXMLNode* CXMLNode::GetFirstAttribute() {
  for (CXMLNode* c = m_pFirstChild; c; c = c->m_pNext)
    if (c->m_bAttribute) return c;
  return nullptr;
}

CXMLNode* CXMLNode::GetNextAttribute() {
  for (CXMLNode* c = m_pNext; c; c = c->m_pNext)
    if (c->m_bAttribute) return c;
  return nullptr;
}

CXMLNode* CXMLNode::FindNode(const char* path) { return FindPath(path); }

// A path that fits one tokenizer window is walked where it lies: the copy a
// tokenizer makes of it would cost more than the walk itself, which is a
// host's every read of a message. Sections are cut as the tokenizer cuts
// them, a final '/' closing the last one; a longer path goes through the
// tokenizer, which also refuses a section too long.
CXMLNode* CXMLNode::FindPath(const char* path) {
  if (!path) return this;
  std::size_t length = std::strlen(path);
  CXMLNode* current = this;
  if (length > static_cast<std::size_t>(CToken::kWindow)) {
    CToken token(path, '/', false);
    while (current && token.MoreTokens()) current = current->FindChild(token.NextToken());
    return current;
  }
  const char* end = path + length;
  for (const char* section = path; current && section < end;) {
    auto* cut = static_cast<const char*>(std::memchr(section, '/', static_cast<std::size_t>(end - section)));
    if (!cut) cut = end;
    current = current->FindChild(section, static_cast<std::size_t>(cut - section));
    section = cut + 1;
  }
  return current;
}

namespace {
// Every number goes in as an owned copy of its text.
CXMLNode* SetChildNumber(CXMLNode* node, const char* path, const xmltyped::NumberText& text, bool asAttribute) {
  CXMLNode* child = node->BuildNodeTree(path, asAttribute);
  if (!child) return nullptr;
  child->SetValueCopy(text.c_str());
  return child;
}
using xmltyped::NumberText;
}  // namespace

CXMLNode* CXMLNode::SetChildDWord(const char* path, std::uint32_t value, rc_bool asAttribute) {
  return SetChildNumber(this, path, NumberText::Unsigned(value), asAttribute);
}

CXMLNode* CXMLNode::SetChildInt64(const char* path, std::int64_t value, rc_bool asAttribute) {
  return SetChildNumber(this, path, NumberText::Signed(value), asAttribute);
}

// The constant text is borrowed: a bool costs the node no copy.
CXMLNode* CXMLNode::SetChildBool(const char* path, std::uint8_t value, rc_bool asAttribute) {
  CXMLNode* node = BuildNodeTree(path, asAttribute);
  if (!node) return nullptr;
  node->SetValuePtr(xmltyped::BoolText(value));
  return node;
}

CXMLNode* CXMLNode::SetChildByte(const char* path, std::uint8_t value, rc_bool asAttribute) {
  return SetChildNumber(this, path, NumberText::Unsigned(value), asAttribute);
}

CXMLNode* CXMLNode::SetChildFloat(const char* path, float value, rc_bool asAttribute) {
  return SetChildNumber(this, path, NumberText::Real(static_cast<double>(value), xmltyped::kNodeRealDigits),
                        asAttribute);
}

CXMLNode* CXMLNode::SetChildWord(const char* path, std::uint16_t value, rc_bool asAttribute) {
  return SetChildNumber(this, path, NumberText::Unsigned(value), asAttribute);
}

CXMLNode* CXMLNode::SetChildUInt(const char* path, std::uint32_t value, rc_bool asAttribute) {
  return SetChildNumber(this, path, NumberText::Unsigned(value), asAttribute);
}

CXMLNode* CXMLNode::SetChildLong(const char* path, std::int32_t value, rc_bool asAttribute) {
  return SetChildNumber(this, path, NumberText::Signed(value), asAttribute);
}

CXMLNode* CXMLNode::SetChildInt(const char* path, std::int32_t value, rc_bool asAttribute) {
  return SetChildNumber(this, path, NumberText::Signed(value), asAttribute);
}

CXMLNode* CXMLNode::SetChildDouble(const char* path, double value, rc_bool asAttribute) {
  return SetChildNumber(this, path, NumberText::Real(value, xmltyped::kNodeRealDigits), asAttribute);
}

CXMLNode* CXMLNode::SetChildText(const char* path, const char* text, rc_bool asAttribute) {
  CXMLNode* node = BuildNodeTree(path, asAttribute);
  if (!node) return nullptr;
  node->SetValue(text);
  return node;
}

void CXMLNode::SetNamePtr(const char* name) {
  FreeName();
  m_pszName = name;
  m_dwNameLength = Length32(name);
}

void CXMLNode::SetValuePtr(const char* value) {
  FreeValue();
  m_pszValue = value;
  m_dwValueLength = Length32(value);
}

// A null name clears the name, as SetNamePtr(null) does, so the recorded
// length never disagrees with the text.
void CXMLNode::SetName(const char* name) {
  CriticalSectionLock lock(&g_csComms);
  StoreCopy(m_pszName, m_bOwnName, m_dwNameLength, name, &CXMLNode::FreeName);
}

// A borrowed text is dropped first; a null text frees the owned one; a heap
// that runs out leaves the previous owned text whole.
void CXMLNode::StoreCopy(const char*& field, std::uint8_t& own, std::uint32_t& length, const char* text,
                         void (CXMLNode::*release)()) {
  if (!own) {
    field = nullptr;
    length = 0;
  }
  if (!text) {
    (this->*release)();
    return;
  }
  if (text == field) return;
  std::size_t n = std::strlen(text);
  char* copy = static_cast<char*>(XmlHeapRealloc(own ? const_cast<char*>(field) : nullptr, n + 1));
  if (!copy) return;
  std::memcpy(copy, text, n + 1);
  field = copy;
  own = 1;
  NoteOwnedMemory();
  length = Length32(text);
}

// The escaped form is measured first and built in one new block, so a heap
// that runs out leaves the previous owned value whole (a borrowed one is
// dropped, as by SetName). A null text clears the value.
void CXMLNode::SetValue(const char* text) {
  CriticalSectionLock lock(&g_csComms);
  if (!m_bOwnValue) {
    m_pszValue = nullptr;
    m_dwValueLength = 0;
  }
  if (!text) {
    FreeValue();
    return;
  }
  std::size_t escaped = 0;
  for (const char* p = text; *p; ++p) {
    const char* entity = EntityFor(*p);
    escaped += entity ? std::strlen(entity) : 1;
  }
  char* copy = static_cast<char*>(XmlHeapAlloc(escaped + 1));
  if (!copy) return;
  char* out = copy;
  for (const char* p = text; *p; ++p) {
    if (const char* entity = EntityFor(*p)) {
      std::size_t n = std::strlen(entity);
      std::memcpy(out, entity, n);
      out += n;
    } else {
      *out++ = *p;
    }
  }
  *out = 0;
  FreeValue();
  m_pszValue = copy;
  m_bOwnValue = 1;
  NoteOwnedMemory();
  m_dwValueLength = Length32(text);
}

CXMLNode* CXMLNode::AddNode(const char* name, rc_bool isAttribute) {
  if (m_bAttribute) return nullptr;
  CXMLNode* child = AddChild(isAttribute, false);
  if (child) child->SetName(name);
  return child;
}

void* CXMLNode::AllocateMemory(std::uint32_t size) { return XmlHeapAlloc(size); }

void CXMLNode::FreeMemory(void* block) {
  if (block) XmlHeapFree(block);
}

relaycomms::rc_bool CXMLNode::SortChildren(const char* primaryPath, rc_bool usePrimary, rc_bool ascending,
                                           const char* secondaryPath, rc_bool useSecondary, std::uint32_t) {
  auto nextElement = [](CXMLNode* from) {
    while (from && from->m_bAttribute) from = from->m_pNext;
    return from;
  };
  auto key = [](CXMLNode* node, const char* path) {
    std::int32_t value = 0;
    node->GetChildInt(path, &value);
    return value;
  };
  CXMLNode* a = nextElement(m_pFirstChild);
  CXMLNode* b = a ? nextElement(a->m_pNext) : nullptr;
  if (!b) return false;
  while (b) {
    bool exchange = false;
    if (usePrimary) {
      std::int32_t ka = key(a, primaryPath);
      std::int32_t kb = key(b, primaryPath);
      bool outOfOrder = ascending ? ka > kb : ka < kb;
      if (outOfOrder) {
        exchange = !secondaryPath || (useSecondary && key(a, secondaryPath) >= key(b, secondaryPath));
      }
    }
    if (!exchange) {
      a = b;
      b = nextElement(b->m_pNext);
      continue;
    }
    OutputDebugStringA("Between\n  ");
    for (CXMLNode* node : {b, a}) {
      char* text = nullptr;
      std::uint32_t capacity = 0;
      std::uint32_t used = 0;
      try {
        node->GetRawXML(text, capacity, used, true, true, true, 0, nullptr);
      } catch (...) {
        FreeMemory(text);
        throw;
      }
      OutputDebugStringA(text ? text : kEmpty);
      FreeMemory(text);
      if (node == b) OutputDebugStringA("  ");
    }
    OutputDebugStringA("Sorted\n");
    // b moves in front of a; attributes that stood between them stay where
    // they were, now behind b's old neighbour a.
    CXMLNode* beforeA = nullptr;
    for (CXMLNode* c = m_pFirstChild; c != a; c = c->m_pNext) beforeA = c;
    CXMLNode* beforeB = a;
    while (beforeB->m_pNext != b) beforeB = beforeB->m_pNext;
    beforeB->m_pNext = b->m_pNext;
    if (m_pLastChild == b) m_pLastChild = beforeB;
    b->m_pNext = a;
    if (beforeA) {
      beforeA->m_pNext = b;
    } else {
      m_pFirstChild = b;
    }
    a = nextElement(m_pFirstChild);
    b = nextElement(a->m_pNext);
  }
  return true;
}

CXMLNode* CXMLNode::Clone() {
  CXMLNode* copy = new (std::nothrow) CXMLNode;
  if (copy) copy->CopyFrom(*this);
  return copy;
}

// A node of a parsed document belongs to its pool and goes with it; only a
// node from the heap (a Clone, a node built by the host) is freed here.
void CXMLNode::Delete() {
  if (!m_bPooled) delete this;
}

// What a pooled node holds on the heap: its own texts and the heap children
// it was given. Its pooled children are released by the pool's sweep.
void CXMLNode::ReleasePooled() {
  if (m_bOwnName) FreeName();
  if (m_bOwnValue) FreeValue();
  if (m_pszText) {
    XmlHeapFree(m_pszText);
    m_pszText = nullptr;
  }
  if (m_bHeapChildren) {
    for (CXMLNode* c = m_pFirstChild; c;) {
      CXMLNode* next = c->m_pNext;
      if (!c->m_bPooled) delete c;
      c = next;
    }
    m_bHeapChildren = 0;
  }
}

CXMLNode::~CXMLNode() {
  if (m_bOwnName) FreeName();
  if (m_bOwnValue) FreeValue();
  if (m_pszText) XmlHeapFree(m_pszText);
  if (m_pFirstChild) DeleteChildren();
}

// ---- internal operations --------------------------------------------------

// A node that cannot be allocated gives null; every caller checks, so a
// full heap ends an operation instead of writing through a null node.
CXMLNode* CXMLNode::AddChild(bool isAttribute, bool isDeclaration) {
  CXMLNode* child = new (std::nothrow) CXMLNode;
  if (!child) return nullptr;
  child->m_dwDepth = isDeclaration ? 0 : m_dwDepth + 1;
  child->m_bDeclaration = isDeclaration;
  child->m_bAttribute = isAttribute;
  AppendChild(child);
  if (isAttribute) {
    ++m_dwAttributes;
  } else {
    ++m_dwElements;
  }
  return child;
}

CXMLNode* CXMLNode::AddComment(const char* text, bool topLevel) {
  CXMLNode* child = new (std::nothrow) CXMLNode;
  if (!child) return nullptr;
  child->SetValue(text);
  child->m_bComment = 1;
  child->m_dwDepth = topLevel ? 0 : m_dwDepth + 1;
  AppendChild(child);
  ++m_dwElements;
  return child;
}

void CXMLNode::AppendChild(CXMLNode* child) {
  m_bHeapChildren = 1;
  NoteOwnedMemory();
  if (m_pLastChild) {
    m_pLastChild->m_pNext = child;
  } else {
    m_pFirstChild = child;
  }
  m_pLastChild = child;
  child->m_pParent = this;
}

CXMLNode* CXMLNode::FindChild(const char* name) const {
  for (CXMLNode* c = m_pFirstChild; c; c = c->m_pNext)
    if (c->m_pszName && !std::strcmp(c->m_pszName, name)) return c;
  return nullptr;
}

// The stored length is not trusted: a name set by pointer may have been
// rewritten in place by its owner since.
CXMLNode* CXMLNode::FindChild(const char* name, std::size_t length) const {
  for (CXMLNode* c = m_pFirstChild; c; c = c->m_pNext)
    if (c->m_pszName && !std::strncmp(c->m_pszName, name, length) && c->m_pszName[length] == 0) return c;
  return nullptr;
}

CXMLNode* CXMLNode::BuildNodeTree(const char* path, bool asAttribute) {
  if (m_bAttribute) throw static_cast<const char*>(kXmlErrorAttributeChildren);
  CToken token(path, '/', false);
  if (!token.MoreTokens()) return nullptr;
  CXMLNode* current = this;
  while (token.MoreTokens()) {
    const char* name = token.NextToken();
    bool last = !token.MoreTokens();
    // An empty section stands for the node it is looked up in.
    CXMLNode* found = *name ? current->FindChild(name) : current;
    if (found && !last) {
      if (found->m_bAttribute) throw static_cast<const char*>(kXmlErrorAttributeChildren);
      current = found;
      continue;
    }
    if (found && static_cast<bool>(found->m_bAttribute) == asAttribute) return found;
    if (current->m_bAttribute) throw static_cast<const char*>(kXmlErrorAttributeChildren);
    CXMLNode* child = current->AddChild(last && asAttribute, false);
    if (!child) return nullptr;
    child->SetName(name);
    if (last) return child;
    current = child;
  }
  return nullptr;
}

void CXMLNode::CopyFrom(const CXMLNode& source) {
  FreeName();
  FreeValue();
  XmlHeapFree(m_pszText);
  m_pszText = nullptr;
  DeleteChildren();
  m_bComment = 0;
  if (source.m_pszName) {
    SetName(source.m_pszName);
    SetValueCopy(source.m_pszValue);
    m_bAttribute = source.m_bAttribute;
    m_bDeclaration = source.m_bDeclaration;
    m_dwDepth = source.m_dwDepth;
    for (CXMLNode* c = source.m_pFirstChild; c; c = c->m_pNext) {
      CXMLNode* child = AddChild(c->m_bAttribute, c->m_bDeclaration);
      if (!child) break;
      child->CopyFrom(*c);
    }
  }
  // The copy's own children keep this node as their parent; only the top
  // of a copy, which Clone makes, has none (it was never linked).
  m_pNext = nullptr;
}

void CXMLNode::DeleteChildren() {
  // Without heap children the list holds only pooled nodes, which go with
  // their pool.
  if (m_bHeapChildren) {
    CXMLNode* c = m_pFirstChild;
    while (c) {
      CXMLNode* next = c->m_pNext;
      if (!c->m_bPooled) delete c;
      c = next;
    }
    m_bHeapChildren = 0;
  }
  m_pFirstChild = nullptr;
  m_pLastChild = nullptr;
  m_dwAttributes = 0;
  m_dwElements = 0;
}

void CXMLNode::SetValueCopy(const char* text) {
  StoreCopy(m_pszValue, m_bOwnValue, m_dwValueLength, text, &CXMLNode::FreeValue);
}

void CXMLNode::FreeName() {
  if (m_bOwnName) XmlHeapFree(const_cast<char*>(m_pszName));
  m_pszName = nullptr;
  m_bOwnName = 0;
  m_dwNameLength = 0;
}

void CXMLNode::FreeValue() {
  if (m_bOwnValue) XmlHeapFree(const_cast<char*>(m_pszValue));
  m_pszValue = nullptr;
  m_bOwnValue = 0;
  m_dwValueLength = 0;
}

// ---- node pool ----------------------------------------------------------------

void CXMLNodePool::Push(Block* block, std::uint8_t kind, std::uint8_t shift) {
  Settle();
  block->next = m_pBlocks;
  block->used = 0;
  block->kind = kind;
  block->hasOwners = 0;
  block->shift = shift;
  m_pBlocks = block;
  m_pCurrent = block;
  m_uCurrentShift = shift;
  m_pNextNode = reinterpret_cast<char*>(block) + kHeader;
  m_pTextFloor = reinterpret_cast<char*>(block) + (std::size_t{1} << shift);
}

bool CXMLNodePool::NewBlock(std::size_t bytes) {
  char* following = m_pUnitEnd ? reinterpret_cast<char*>(m_pCurrent) + kXmlBlockBytes : nullptr;
  if (following && following != m_pUnitEnd) {
    // The next 64 kB of the current unit.
    Push(reinterpret_cast<Block*>(following), kUnitPart, kXmlBlockMaxShift);
  } else if (m_dwCachedBlocks < kCachedBlocksMax) {
    // Each block twice the size of the one before, and big enough for what
    // is asked.
    unsigned shift = m_uShift;
    unsigned fits = XmlBlockShiftFor(bytes + kHeader);
    if (fits > shift) shift = fits;
    auto* block = static_cast<Block*>(XmlBlockTake(shift));
    if (!block) return false;
    ++m_dwCachedBlocks;
    m_pUnitEnd = nullptr;
    Push(block, kCached, static_cast<std::uint8_t>(shift));
    m_uShift = static_cast<std::uint8_t>(shift < kXmlBlockMaxShift ? shift + 1 : shift);
  } else {
    auto* unit = static_cast<Block*>(XmlUnitTake());
    if (!unit) return false;
    m_pUnitEnd = reinterpret_cast<char*>(unit) + kXmlLargeUnit;
    Push(unit, kUnitHead, kXmlBlockMaxShift);
  }
  return true;
}

void* CXMLNodePool::TakeFromNewBlock() {
  if (!NewBlock()) return nullptr;
  char* node = m_pNextNode;
  m_pNextNode += sizeof(CXMLNode);
  return node;
}

char* CXMLNodePool::TakeBytesFromNewBlock(std::size_t bytes) {
  if (bytes > kMaxBytes || !NewBlock(bytes)) return nullptr;
  m_pTextFloor -= bytes;
  return m_pTextFloor;
}

void CXMLNodePool::Release() {
  Settle();
  // Blocks are listed newest first, so the parts of a unit come before its
  // head and are done with when the head is unmapped.
  Block* block = m_pBlocks;
  while (block) {
    Block* next = block->next;
    if (block->hasOwners) {
      auto* nodes = reinterpret_cast<CXMLNode*>(reinterpret_cast<char*>(block) + kHeader);
      for (std::uint32_t i = 0; i < block->used; ++i) nodes[i].ReleasePooled();
    }
    if (block->kind == kCached) {
      XmlBlockGive(block, block->shift);
    } else if (block->kind == kUnitHead) {
      XmlUnitGive(block);
    }
    block = next;
  }
  m_pBlocks = nullptr;
  m_pCurrent = nullptr;
  m_pUnitEnd = nullptr;
  m_pNextNode = nullptr;
  m_pTextFloor = nullptr;
  m_dwCachedBlocks = 0;
  m_uShift = kXmlBlockMaxShift;
  m_uCurrentShift = kXmlBlockMaxShift;
}

// ---- text output ------------------------------------------------------------

void CXMLNode::AddToRawXML(RawBuffer& out, const char* text) {
  if (text) AddToRawXML(out, text, std::strlen(text));
}

void CXMLNode::AddToRawXML(RawBuffer& out, const char* text, std::size_t n) {
  if (!text || n == 0) return;
  std::uint64_t needed = static_cast<std::uint64_t>(out.length) + n;
  if (needed > out.size || !out.data) {
    std::uint64_t grown = static_cast<std::uint64_t>(out.size) + n + 1024;
    // A length beyond the capacity is the caller's mistake; never write past
    // the block because of it.
    if (grown < needed) grown = needed + 1024;
    if (grown > 0xFFFFFFFFu) throw static_cast<const char*>(kXmlErrorRawMemory);
    // On failure the old block stays allocated and the variables keep naming it.
    char* block = static_cast<char*>(XmlHeapRealloc(out.data, static_cast<std::size_t>(grown)));
    if (!block) throw static_cast<const char*>(kXmlErrorRawMemory);
    out.data = block;
    out.size = static_cast<std::uint32_t>(grown);
  }
  std::memcpy(out.data + out.length, text, n);
  out.length += static_cast<std::uint32_t>(n);
}

void CXMLNode::WriteIndent(RawBuffer& out) const {
  for (std::uint32_t i = 0; i < m_dwDepth; ++i) AddToRawXML(out, "   ", 3);
}

std::uint32_t CXMLNode::EstimateRawSize() const {
  if (m_bAttribute) return AddSat(AddSat(m_dwValueLength, m_dwNameLength), 4);
  if (m_bComment) return 3;
  std::uint32_t size = AddSat(m_dwNameLength, m_bDeclaration ? 4 : 3);
  if (m_dwValueLength != 0 || m_dwElements != 0)
    size = AddSat(size, AddSat(AddSat(m_dwNameLength, m_dwValueLength), 2));
  for (const CXMLNode* c = m_pFirstChild; c; c = c->m_pNext) size = AddSat(size, c->EstimateRawSize());
  return size;
}
