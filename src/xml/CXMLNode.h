// The node of every XML document: one class for elements, attributes,
// comments and declarations. Attributes sit in the same child list as the
// other children and carry an attribute mark. Names and values are either
// borrowed (pointing into a parser object's document buffer) or owned heap
// copies; values are kept escaped and decoded by GetValue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "relaycomms/xml.h"
#include "xml/xml_block_cache.h"

class CXMLNodePool;

class CXMLNode : public IXMLNode {
 public:
  using rc_bool = relaycomms::rc_bool;

  CXMLNode() = default;
  CXMLNode(const CXMLNode&) = delete;
  CXMLNode& operator=(const CXMLNode&) = delete;

  // The table of operations, in order.
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) override;
  std::uint32_t RC_STDCALL AddRef() override;
  std::uint32_t RC_STDCALL Release() override;
  const char* RC_STDCALL GetValue() override;
  rc_bool RC_STDCALL IsName(const char* name) override;
  rc_bool RC_STDCALL GetChildDWord(const char* path, std::uint32_t* out) override;
  rc_bool RC_STDCALL GetChildInt64(const char* path, std::int64_t* out) override;
  rc_bool RC_STDCALL GetChildBool(const char* path, std::uint8_t* out) override;
  rc_bool RC_STDCALL GetChildByte(const char* path, std::uint8_t* out) override;
  rc_bool RC_STDCALL GetChildFloat(const char* path, float* out) override;
  rc_bool RC_STDCALL GetChildWord(const char* path, std::uint16_t* out) override;
  rc_bool RC_STDCALL GetChildUInt(const char* path, std::uint32_t* out) override;
  rc_bool RC_STDCALL GetChildLong(const char* path, std::int32_t* out) override;
  rc_bool RC_STDCALL GetChildInt(const char* path, std::int32_t* out) override;
  rc_bool RC_STDCALL GetChildDouble(const char* path, double* out) override;
  rc_bool RC_STDCALL GetChildText(const char* path, const char** out) override;
  const char* RC_STDCALL GetName() override;
  std::uint32_t RC_STDCALL GetAttributeCount() override;
  std::uint32_t RC_STDCALL GetChildCount() override;
  CXMLNode* RC_STDCALL GetParent() override;
  CXMLNode* RC_STDCALL GetFirstChild() override;
  rc_bool RC_STDCALL GetRawXML(char*& buffer, std::uint32_t& capacity, std::uint32_t& length, rc_bool indent,
                               rc_bool tags, rc_bool terminate, std::uint32_t sizeLimit,
                               rc_bool* exceedsLimit) override;
  CXMLNode* RC_STDCALL GetNextSibling() override;
  CXMLNode* RC_STDCALL GetFirstAttribute() override;
  CXMLNode* RC_STDCALL GetNextAttribute() override;
  CXMLNode* RC_STDCALL FindNode(const char* path) override;
  CXMLNode* RC_STDCALL SetChildDWord(const char* path, std::uint32_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetChildInt64(const char* path, std::int64_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetChildBool(const char* path, std::uint8_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetChildByte(const char* path, std::uint8_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetChildFloat(const char* path, float value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetChildWord(const char* path, std::uint16_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetChildUInt(const char* path, std::uint32_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetChildLong(const char* path, std::int32_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetChildInt(const char* path, std::int32_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetChildDouble(const char* path, double value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetChildText(const char* path, const char* text, rc_bool asAttribute) override;
  void RC_STDCALL SetNamePtr(const char* name) override;
  void RC_STDCALL SetValuePtr(const char* value) override;
  void RC_STDCALL SetName(const char* name) override;
  void RC_STDCALL SetValue(const char* text) override;
  CXMLNode* RC_STDCALL AddNode(const char* name, rc_bool isAttribute) override;
  void* RC_STDCALL AllocateMemory(std::uint32_t size) override;
  void RC_STDCALL FreeMemory(void* block) override;
  rc_bool RC_STDCALL SortChildren(const char* primaryPath, rc_bool usePrimary, rc_bool ascending,
                                  const char* secondaryPath, rc_bool useSecondary, std::uint32_t unused) override;
  CXMLNode* RC_STDCALL Clone() override;
  void RC_STDCALL Delete() override;
  ~CXMLNode() override;

  // Used by the rest of the XML document.
  CXMLNode* AddChild(bool isAttribute, bool isDeclaration);
  // The parser's AddChild: a node from the pool, appended, with the name and
  // value it borrows (texts the caller terminates before the tree is read).
  // Null when the pool has no memory left.
  inline CXMLNode* AddPooledChild(bool isAttribute, bool isDeclaration, CXMLNodePool& pool,
                                  const char* name = nullptr, std::uint32_t nameLength = 0,
                                  const char* value = nullptr, std::uint32_t valueLength = 0);
  CXMLNode* AddComment(const char* text, bool topLevel);
  CXMLNode* BuildNodeTree(const char* path, bool asAttribute);
  void CopyFrom(const CXMLNode& source);
  void DeleteChildren();
  void SetValueCopy(const char* text);
  // Borrowing setters for callers that know the length already (the parser).
  void BorrowName(const char* name, std::uint32_t length) {
    if (m_bOwnName) FreeName();
    m_pszName = name;
    m_dwNameLength = length;
  }
  void BorrowValue(const char* value, std::uint32_t length) {
    if (m_bOwnValue) FreeValue();
    m_pszValue = value;
    m_dwValueLength = length;
  }
  std::uint32_t EstimateRawSize() const;

  // Read-only views for the parser object, the tools and tests.
  const char* StoredValue() const { return m_pszValue; }
  bool IsAttribute() const { return m_bAttribute; }
  bool IsComment() const { return m_bComment; }
  bool IsDeclaration() const { return m_bDeclaration; }
  bool HasName() const { return m_pszName != nullptr; }
  std::uint32_t Depth() const { return m_dwDepth; }
  // Every child is an attribute or counts as an element, so the count of
  // all children is their sum rather than a third field to keep up.
  std::uint32_t AllChildrenCount() const { return m_dwAttributes + m_dwElements; }
  CXMLNode* FirstInList() const { return m_pFirstChild; }
  CXMLNode* LastInList() const { return m_pLastChild; }
  CXMLNode* NextInList() const { return m_pNext; }
  void MarkComment() { m_bComment = 1; }

  // The first child of any kind (attributes included) with this name.
  CXMLNode* FindChild(const char* name) const;
  // The same for a name of `length` characters that need not be terminated.
  CXMLNode* FindChild(const char* name, std::size_t length) const;
  // The node at a path of names below this one ("a/b/c"); this node for an
  // empty or null path.
  CXMLNode* FindPath(const char* path);

  // The output buffer while GetRawXML runs: the caller's three variables,
  // held by the walk instead of in every node, which keeps nodes small.
  struct RawBuffer {
    char* data;
    std::uint32_t size;
    std::uint32_t length;
  };
  static void AddToRawXML(RawBuffer& out, const char* text);
  static void AddToRawXML(RawBuffer& out, const char* text, std::size_t length);

 private:
  void WriteRaw(RawBuffer& out, bool indent, bool tags, bool terminate);
  void AppendChild(CXMLNode* child);
  void FreeName();
  void FreeValue();
  void StoreCopy(const char*& field, std::uint8_t& own, std::uint32_t& length, const char* text,
                 void (CXMLNode::*release)());
  void WriteIndent(RawBuffer& out) const;

  // Pointers first, then counts, then marks: grouped so a node wastes no
  // padding, which adds up in documents of many nodes (96 bytes a node).
  const char* m_pszName = nullptr;
  const char* m_pszValue = nullptr;
  char* m_pszText = nullptr;
  CXMLNode* m_pFirstChild = nullptr;
  CXMLNode* m_pLastChild = nullptr;
  CXMLNode* m_pNext = nullptr;
  CXMLNode* m_pParent = nullptr;
  std::uint32_t m_dwAttributes = 0;
  std::uint32_t m_dwElements = 0;
  std::uint32_t m_dwDepth = 0;
  std::uint32_t m_dwNameLength = 0;
  std::uint32_t m_dwValueLength = 0;
  std::uint8_t m_bDeclaration = 0;
  std::uint8_t m_bComment = 0;
  std::uint8_t m_bOwnName = 0;
  std::uint8_t m_bOwnValue = 0;
  std::uint8_t m_bAttribute = 0;
  // Nodes of a parsed or cloned document live in their pool's blocks
  // (m_bPooled, which holds the block's shift) and are released all
  // together with it: a list that drops
  // them only unlinks them. m_bHeapChildren marks a node whose list holds
  // children from the heap (a node from the heap has no others). A pooled
  // node that comes to hold heap memory of its own marks its block, so
  // releasing a pool visits only the nodes of such blocks.
  std::uint8_t m_bPooled = 0;
  std::uint8_t m_bHeapChildren = 0;

  // A pooled node, each field written once: the parser makes one for
  // every element and attribute.
  CXMLNode(CXMLNode* parent, bool isAttribute, bool isDeclaration, const char* name, std::uint32_t nameLength,
           const char* value, std::uint32_t valueLength, std::uint8_t blockShift)
      : m_pszName(name),
        m_pszValue(value),
        m_pParent(parent),
        m_dwDepth(isDeclaration ? 0 : parent->m_dwDepth + 1),
        m_dwNameLength(nameLength),
        m_dwValueLength(valueLength),
        m_bDeclaration(isDeclaration),
        m_bAttribute(isAttribute),
        m_bPooled(blockShift) {}

  friend class CXMLNodePool;
  friend class CXMLParser;
  void ReleasePooled();
  inline void NoteOwnedMemory();
  // A pooled node: whether text lies in the block that holds the node.
  inline bool InOwnBlock(const char* text) const;
};

// Node memory for one document: nodes are carved from blocks of the block
// cache instead of one heap block each, and the blocks go all at once when
// the document is released. Nodes fill a block from its front; texts that
// belong to the document (the parsed text when it is small, the names and
// values of a copy) fill it from its back, so a message costs no heap call
// at all once the cache is warm. The first block is sized from the text
// (Plan), so a small message holds no more than it needs; later blocks
// double up to 64 kB. Big documents switch to 2 MB units that
// huge pages can back: a page fault per 4 kB of fresh node memory would cost
// more than the parse.
class CXMLNodePool {
 public:
  CXMLNodePool() = default;
  ~CXMLNodePool() { Release(); }
  CXMLNodePool(const CXMLNodePool&) = delete;
  CXMLNodePool& operator=(const CXMLNodePool&) = delete;

  // The size of the first block, from what the document is expected to
  // need (its text, if it goes into the pool, and its nodes); before the
  // first Take.
  void Plan(std::size_t bytes) { m_uShift = static_cast<std::uint8_t>(XmlBlockShiftFor(bytes + kHeader)); }
  // The shift of the block the next node comes from (for CXMLNode::m_bPooled).
  std::uint8_t Shift() const { return m_uCurrentShift; }

  // Raw memory for one node, or null. The node placed there must be
  // initialised before the pool is released.
  void* Take() {
    if (static_cast<std::size_t>(m_pTextFloor - m_pNextNode) >= sizeof(CXMLNode)) {
      char* node = m_pNextNode;
      m_pNextNode += sizeof(CXMLNode);
      // Room in a block means there is a block: the caller's null check
      // folds away.
      if (!node) __builtin_unreachable();
      return node;
    }
    return TakeFromNewBlock();
  }
  // Texts up to this size can be placed in the pool.
  static constexpr std::size_t kMaxBytes = kXmlBlockBytes / 2;
  // Room for `bytes` (at most kMaxBytes) of text, or null when no block can
  // be had.
  char* TakeBytes(std::size_t bytes) {
    if (static_cast<std::size_t>(m_pTextFloor - m_pNextNode) >= bytes) {
      m_pTextFloor -= bytes;
      return m_pTextFloor;
    }
    return TakeBytesFromNewBlock(bytes);
  }
  void Release();

 private:
  // The current block's counts live in m_pNextNode and m_pTextFloor while
  // it is filled, and in its header once the pool moves on.
  struct Block {
    Block* next;
    std::uint32_t used;      // nodes taken from the front
    std::uint32_t floor;     // offset of the lowest text byte taken from the back
    std::uint8_t kind;       // kCached, kUnitHead or kUnitPart
    std::uint8_t hasOwners;  // a node in this block holds heap memory
    std::uint8_t shift;      // the block holds 2^shift bytes
  };
  enum : std::uint8_t { kCached, kUnitHead, kUnitPart };
  static constexpr std::size_t kHeader = (sizeof(Block) + alignof(CXMLNode) - 1) / alignof(CXMLNode) *
                                         alignof(CXMLNode);
  // Cached blocks a pool takes before it turns to 2 MB units.
  static constexpr std::uint32_t kCachedBlocksMax = 64;
  static Block* BlockOf(const CXMLNode* node) {
    return reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(node) &
                                    ~((std::uintptr_t{1} << node->m_bPooled) - 1));
  }
  bool NewBlock(std::size_t bytes = sizeof(CXMLNode));
  void* TakeFromNewBlock();
  char* TakeBytesFromNewBlock(std::size_t bytes);
  void Push(Block* block, std::uint8_t kind, std::uint8_t shift);
  std::uint32_t UsedInCurrent() const {
    return static_cast<std::uint32_t>((m_pNextNode - (reinterpret_cast<char*>(m_pCurrent) + kHeader)) /
                                      sizeof(CXMLNode));
  }
  // Brings the current block's header up to date.
  void Settle() const {
    if (!m_pCurrent) return;
    m_pCurrent->used = UsedInCurrent();
    m_pCurrent->floor = static_cast<std::uint32_t>(m_pTextFloor - reinterpret_cast<char*>(m_pCurrent));
  }

  friend class CXMLNode;
  friend class CXMLParser;
  Block* m_pBlocks = nullptr;    // every block in use, newest first
  Block* m_pCurrent = nullptr;   // the block nodes and texts are taken from
  char* m_pUnitEnd = nullptr;    // end of the current 2 MB unit
  char* m_pNextNode = nullptr;   // where the current block's next node goes
  char* m_pTextFloor = nullptr;  // its lowest text byte so far
  std::uint32_t m_dwCachedBlocks = 0;
  std::uint8_t m_uShift = kXmlBlockMaxShift;  // of the next cached block
  std::uint8_t m_uCurrentShift = kXmlBlockMaxShift;
};

inline CXMLNode* CXMLNode::AddPooledChild(bool isAttribute, bool isDeclaration, CXMLNodePool& pool,
                                          const char* name, std::uint32_t nameLength, const char* value,
                                          std::uint32_t valueLength) {
  void* memory = pool.Take();
  if (!memory) return nullptr;
  CXMLNode* child = new (memory)
      CXMLNode(this, isAttribute, isDeclaration, name, nameLength, value, valueLength, pool.Shift());
  if (m_pLastChild) {
    m_pLastChild->m_pNext = child;
  } else {
    m_pFirstChild = child;
  }
  m_pLastChild = child;
  if (isAttribute) {
    ++m_dwAttributes;
  } else {
    ++m_dwElements;
  }
  return child;
}

inline void CXMLNode::NoteOwnedMemory() {
  if (m_bPooled) CXMLNodePool::BlockOf(this)->hasOwners = 1;
}

inline bool CXMLNode::InOwnBlock(const char* text) const {
  auto block = reinterpret_cast<std::uintptr_t>(CXMLNodePool::BlockOf(this));
  return reinterpret_cast<std::uintptr_t>(text) - block < (std::uintptr_t{1} << m_bPooled);
}
