// The document object: one parsed document (its root, its declarations and
// the buffer its texts live in) behind the host's IXMLParser table. The
// module creates it for object kind 26; received messages are parsed into
// one with CreateFromFragment(text, "X"). Destroy it with `delete`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "relaycomms/xml.h"
#include "xml/CXMLNode.h"

class CXMLParser final : public IXMLParser {
 public:
  using rc_bool = relaycomms::rc_bool;

  // Nesting deeper than this many elements is refused with a parse error,
  // so hostile input cannot exhaust the stack of the parse or of the
  // recursive walks (output, copy, destruction) over the tree.
  static constexpr std::uint32_t kMaxNestingDepth = 256;

  CXMLParser();
  ~CXMLParser();
  CXMLParser(const CXMLParser&) = delete;
  CXMLParser& operator=(const CXMLParser&) = delete;

  // The table of operations, in order.
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) override;
  std::uint32_t RC_STDCALL AddRef() override;
  std::uint32_t RC_STDCALL Release() override;
  CXMLNode* RC_STDCALL SetDWord(const char* path, std::uint32_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetInt64(const char* path, std::int64_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetBool(const char* path, std::uint8_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetByte(const char* path, std::uint8_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetFloat(const char* path, float value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetWord(const char* path, std::uint16_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetUInt(const char* path, std::uint32_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetLong(const char* path, std::int32_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetInt(const char* path, std::int32_t value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetDouble(const char* path, double value, rc_bool asAttribute) override;
  CXMLNode* RC_STDCALL SetText(const char* path, const char* text, rc_bool asAttribute) override;
  rc_bool RC_STDCALL GetDWord(const char* path, std::uint32_t* out) override;
  rc_bool RC_STDCALL GetInt64(const char* path, std::int64_t* out) override;
  rc_bool RC_STDCALL GetBool(const char* path, std::uint8_t* out) override;
  rc_bool RC_STDCALL GetByte(const char* path, std::uint8_t* out) override;
  rc_bool RC_STDCALL GetFloat(const char* path, float* out) override;
  rc_bool RC_STDCALL GetWord(const char* path, std::uint16_t* out) override;
  rc_bool RC_STDCALL GetUInt(const char* path, std::uint32_t* out) override;
  rc_bool RC_STDCALL GetLong(const char* path, std::int32_t* out) override;
  rc_bool RC_STDCALL GetInt(const char* path, std::int32_t* out) override;
  rc_bool RC_STDCALL GetDouble(const char* path, double* out) override;
  rc_bool RC_STDCALL GetText(const char* path, const char** out) override;
  std::uint32_t RC_STDCALL GetDWordDefault(const char* path, std::uint32_t def) override;
  std::int64_t RC_STDCALL GetInt64Default(const char* path, std::int64_t def) override;
  std::uint8_t RC_STDCALL GetBoolDefault(const char* path, std::uint8_t def) override;
  std::uint8_t RC_STDCALL GetByteDefault(const char* path, std::uint8_t def) override;
  float RC_STDCALL GetFloatDefault(const char* path, float def) override;
  std::uint16_t RC_STDCALL GetWordDefault(const char* path, std::uint16_t def) override;
  std::uint32_t RC_STDCALL GetUIntDefault(const char* path, std::uint32_t def) override;
  std::int32_t RC_STDCALL GetLongDefault(const char* path, std::int32_t def) override;
  std::int32_t RC_STDCALL GetIntDefault(const char* path, std::int32_t def) override;
  double RC_STDCALL GetDoubleDefault(const char* path, double def) override;
  const char* RC_STDCALL GetTextDefault(const char* path, const char* def) override;
  CXMLNode* RC_STDCALL GetRootNode() override;
  CXMLNode* RC_STDCALL FindNode(const char* path) override;
  rc_bool RC_STDCALL GetXML(char*& buffer, std::uint32_t& capacity, std::uint32_t& length,
                            rc_bool withDeclarations, rc_bool indent, rc_bool withRootTag,
                            std::uint32_t sizeLimit, rc_bool* exceedsLimit) override;
  void* RC_STDCALL AllocateMemory(std::uint32_t size) override;
  void RC_STDCALL FreeMemory(void* block) override;
  rc_bool RC_STDCALL IsEmpty() override;
  CXMLParser* RC_STDCALL Clone() override;
  rc_bool RC_STDCALL Create(const char* text) override;

  // Outside the table.
  bool CreateFromFragment(const char* text, const char* rootName);
  // The same for a text whose length the caller knows: the `length` bytes
  // at `text`, which hold no NUL (the text need not be terminated).
  bool CreateFromFragment(const char* text, std::size_t length, const char* rootName);
  // The same again, parsing the caller's block in place instead of a copy:
  // the text is the `length` bytes at `block + offset`, followed by a NUL
  // and holding none. The object takes the block (from the module's heap)
  // in every case, also when the parse fails, and frees it with its
  // document.
  bool AdoptFragment(void* block, std::size_t offset, std::size_t length, const char* rootName);
  // The last error text: "" until a parse fails, then the failure's text
  // (with line and column for errors inside the text). A later success
  // keeps it; the host has no operation for it, the module's own callers
  // (the relay tool, logs) read it here.
  const char* GetError() const { return m_pszError; }
  CXMLNode& Declarations() { return m_cDeclarations; }
  // Where the last failed parse stopped.
  std::uint32_t Line() const { return m_dwLine; }
  std::uint32_t Column() const { return m_dwColumn; }
  // At least the memory the document holds in node blocks and its buffer
  // (SIZE_MAX for a big one), for callers that keep released documents for
  // a while and must bound them. Heap texts the host set are not counted.
  std::size_t Footprint() const;
  static constexpr std::uint32_t kFootprintBlocksMax = 16;
  // Starts loading what Footprint reads: a thread that is about to release
  // a document another thread made waits for those lines otherwise.
  void PrefetchFootprint() const {
    __builtin_prefetch(&m_dwBufferLength);
    __builtin_prefetch(&m_bOwnBuffer);
    __builtin_prefetch(&m_cPool.m_pBlocks);
    __builtin_prefetch(&m_cPool.m_uCurrentShift);
  }

 private:
  template <bool kTrack>
  friend class CXMLReader;

  void Reset();
  void FreeBuffer();
  bool Parse(const char* text, std::size_t length, const char* rootName);
  bool ParseTracked(bool fragment);
  bool LoadBuffer(const char* text, std::size_t length);
  bool LoadLongText(const char* text, std::size_t& length);
  char* HoldLongText(char* block, std::size_t capacity, const char* text);
  void SetFragmentRootName(const char* rootName);
  bool CopyTree(const CXMLParser& source);
  enum { kCopyDone, kCopyWalk, kCopyNoMemory };
  int CopyBlocks(const CXMLParser& source);
  bool CopyNodeTexts(CXMLNode* to, const CXMLNode& from, const char* base, std::size_t size,
                     std::ptrdiff_t shift);
  const char* CopyNodeText(const char* text, std::uint32_t& length, const char* base, std::size_t size,
                           std::ptrdiff_t shift, bool& owned);
  const char* CopyText(const char* text, std::size_t length, bool& owned);

  CXMLNode m_cRoot;
  CXMLNode m_cDeclarations;
  char* m_pszBuffer = nullptr;
  std::uint32_t m_dwBufferLength = 0;
  std::uint32_t m_dwLine = 0;
  std::uint32_t m_dwColumn = 0;
  char m_szError[256];
  char m_szRootName[16];
  const char* m_pszError;
  std::uint8_t m_bOwnBuffer = 0;  // how the buffer is owned, 0 when it is not
  enum : std::uint8_t { kBufferHeap = 1, kBufferPool = 2, kBufferSpare = 3 };
  std::size_t m_nBufferCapacity = 0;  // of a kBufferSpare block
  // A kBufferSpare block starts with its SharedText, the text follows.
  struct SharedText;
  static constexpr std::size_t kSharedTextRoom = 64;
  static constexpr std::size_t kPage = 4096;
  // What a long text's block holds besides the text and its terminator.
  static constexpr std::size_t kLongTextRoom = kSharedTextRoom + kPage;
  // The heap block that holds the buffer when it is not the buffer itself
  // (an adopted block); an owned buffer that is neither lives in m_cPool.
  void* m_pBufferBlock = nullptr;
  CXMLNodePool m_cPool;  // memory of the tree's nodes, and of small texts
};
