// The XML document as the host sees it: the node's table of operations
// (IXMLNode) and the parser object's table (IXMLParser).
//
// Texts are NUL-terminated 8-bit strings; booleans are bytes holding 0 or 1.
// Values are kept in their escaped form (the five predefined entities) and
// decoded by GetValue / GetChildText / GetText.
//
// Three conditions are reported by throwing a `const char*` that points at
// one of the constant texts below; a host that calls these operations should
// be ready to catch `const char*`.
#pragma once

#include <cstdint>

#include "relaycomms/types.h"

// Thrown by every typed write whose path passes below an attribute.
inline constexpr char kXmlErrorAttributeChildren[] =
    "CXMLNode::BuildNodeTree - Attribute nodes cannot have attributes or sub nodes.";
// Thrown by every operation that takes a path when one of its sections is
// longer than the tokeniser's 512-character window.
inline constexpr char kXmlErrorTokenTooLong[] =
    "CToken::TokeniseBuffer - Internal buffer smaller than at least one of the "
    "extracted sections of the string.";
// Thrown by GetRawXML / GetXML (and SortChildren's trace) when the output
// buffer cannot grow. The caller's buffer variables then still name the
// block that is allocated, with its true capacity; release it with FreeMemory.
inline constexpr char kXmlErrorRawMemory[] =
    "CXMLNode::AddToRawXML - Could not allocate additional memory for raw XML.";

// Host and module share this as a table of slots, so the position and signature of an entry are
// part of the binary contract. Inserting, removing or reordering an entry shifts the slots after
// it, and a host built against the earlier order would then call the wrong operation.
class IXMLNode {
 public:
  virtual std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t RC_STDCALL AddRef() = 0;
  virtual std::uint32_t RC_STDCALL Release() = 0;
  // The text comes back decoded: a value held as "a&amp;b" reads as "a&b". Feeding the result to
  // something that expects escaped text needs a fresh escape.
  virtual const char* RC_STDCALL GetValue() = 0;
  virtual relaycomms::rc_bool RC_STDCALL IsName(const char* name) = 0;
  // The typed reads deliver the value through out and report success separately, so a stored 0 can
  // be told from a failed read. An overlong path section is not reported through the result: it
  // throws kXmlErrorTokenTooLong.
  virtual relaycomms::rc_bool RC_STDCALL GetChildDWord(const char* path, std::uint32_t* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetChildInt64(const char* path, std::int64_t* out) = 0;
  // out is a single byte. Pointing it at a 4-byte boolean would leave the other three bytes as
  // they were, so an uninitialised one could test as true after a 0 was read.
  virtual relaycomms::rc_bool RC_STDCALL GetChildBool(const char* path, std::uint8_t* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetChildByte(const char* path, std::uint8_t* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetChildFloat(const char* path, float* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetChildWord(const char* path, std::uint16_t* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetChildUInt(const char* path, std::uint32_t* out) = 0;
  // Long means 32 bits here on every platform. A C++ long has 64 bits on 64-bit Linux, so the
  // variable behind out must be a std::int32_t.
  virtual relaycomms::rc_bool RC_STDCALL GetChildLong(const char* path, std::int32_t* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetChildInt(const char* path, std::int32_t* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetChildDouble(const char* path, double* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetChildText(const char* path, const char** out) = 0;
  virtual const char* RC_STDCALL GetName() = 0;
  virtual std::uint32_t RC_STDCALL GetAttributeCount() = 0;
  virtual std::uint32_t RC_STDCALL GetChildCount() = 0;
  virtual IXMLNode* RC_STDCALL GetParent() = 0;
  virtual IXMLNode* RC_STDCALL GetFirstChild() = 0;
  // Appends this node's text form behind `length` bytes of `buffer` (null or
  // a block from AllocateMemory), growing it on the module's heap.
  virtual relaycomms::rc_bool RC_STDCALL GetRawXML(char*& buffer, std::uint32_t& capacity, std::uint32_t& length,
                                                   relaycomms::rc_bool indent, relaycomms::rc_bool tags,
                                                   relaycomms::rc_bool terminate, std::uint32_t sizeLimit,
                                                   relaycomms::rc_bool* exceedsLimit) = 0;
  virtual IXMLNode* RC_STDCALL GetNextSibling() = 0;
  virtual IXMLNode* RC_STDCALL GetFirstAttribute() = 0;
  virtual IXMLNode* RC_STDCALL GetNextAttribute() = 0;
  virtual IXMLNode* RC_STDCALL FindNode(const char* path) = 0;
  // The typed writes share two ways to fail by exception: a path that passes below an attribute
  // throws kXmlErrorAttributeChildren, and an overlong section throws kXmlErrorTokenTooLong. Both
  // are thrown as const char*, so a handler for std::exception does not catch them.
  virtual IXMLNode* RC_STDCALL SetChildDWord(const char* path, std::uint32_t value,
                                             relaycomms::rc_bool asAttribute) = 0;
  // On 32-bit Windows value takes eight bytes of stack and, under __stdcall, the callee removes
  // the arguments. A host declaration with a 4-byte value would misplace asAttribute and leave the
  // stack unbalanced.
  virtual IXMLNode* RC_STDCALL SetChildInt64(const char* path, std::int64_t value,
                                             relaycomms::rc_bool asAttribute) = 0;
  // The argument is narrowed to a byte before the call, so a flag test such as x & 0x100 arrives
  // as 0 even when the bit is set. Pass an explicit 0 or 1.
  virtual IXMLNode* RC_STDCALL SetChildBool(const char* path, std::uint8_t value,
                                            relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetChildByte(const char* path, std::uint8_t value,
                                            relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetChildFloat(const char* path, float value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetChildWord(const char* path, std::uint16_t value,
                                            relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetChildUInt(const char* path, std::uint32_t value,
                                            relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetChildLong(const char* path, std::int32_t value,
                                            relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetChildInt(const char* path, std::int32_t value,
                                           relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetChildDouble(const char* path, double value,
                                              relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetChildText(const char* path, const char* text,
                                            relaycomms::rc_bool asAttribute) = 0;
  // The Ptr setters and SetName and SetValue take the same argument type, so the compiler cannot
  // notice when one is called in place of the other.
  virtual void RC_STDCALL SetNamePtr(const char* name) = 0;
  virtual void RC_STDCALL SetValuePtr(const char* value) = 0;
  virtual void RC_STDCALL SetName(const char* name) = 0;
  virtual void RC_STDCALL SetValue(const char* text) = 0;
  virtual IXMLNode* RC_STDCALL AddNode(const char* name, relaycomms::rc_bool isAttribute) = 0;
  // Supplies blocks that GetRawXML can grow. Capacity must then hold the size asked for here and
  // length the bytes to keep: after AllocateMemory(1024), capacity 1024 and length 0 start the
  // output at the front, while length 10 keeps the first ten bytes.
  virtual void* RC_STDCALL AllocateMemory(std::uint32_t size) = 0;
  // Growing a buffer can move it, which is why GetRawXML takes the pointer by reference. Free what
  // the variable holds after the call, not a copy saved before it. The block is on the module's
  // heap, so the host's own free or delete does not fit it.
  virtual void RC_STDCALL FreeMemory(void* block) = 0;
  // There is one direction flag and it stands with the primary path; the secondary path has none.
  // The last argument must still be passed, because it is part of the call's stack layout on
  // 32-bit Windows.
  virtual relaycomms::rc_bool RC_STDCALL SortChildren(const char* primaryPath, relaycomms::rc_bool usePrimary,
                                                      relaycomms::rc_bool ascending, const char* secondaryPath,
                                                      relaycomms::rc_bool useSecondary, std::uint32_t unused) = 0;
  virtual IXMLNode* RC_STDCALL Clone() = 0;
  virtual void RC_STDCALL Delete() = 0;
  // A virtual destructor takes one slot with MSVC and two under the Itanium ABI used by GCC, so
  // standing last keeps the slots above it the same in both. It carries no RC_STDCALL, so on
  // 32-bit Windows it is __thiscall, unlike the other entries.
  virtual ~IXMLNode() = default;
};

// The parser object (object kind 26). Paths are absolute: the first section
// names the root element. The table has no destructor entry; the module
// destroys the object (KillInterface for kind 26).
class IXMLParser {
 public:
  virtual std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t RC_STDCALL AddRef() = 0;
  virtual std::uint32_t RC_STDCALL Release() = 0;
  virtual IXMLNode* RC_STDCALL SetDWord(const char* path, std::uint32_t value,
                                        relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetInt64(const char* path, std::int64_t value,
                                        relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetBool(const char* path, std::uint8_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetByte(const char* path, std::uint8_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetFloat(const char* path, float value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetWord(const char* path, std::uint16_t value,
                                       relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetUInt(const char* path, std::uint32_t value,
                                       relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetLong(const char* path, std::int32_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetInt(const char* path, std::int32_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetDouble(const char* path, double value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* RC_STDCALL SetText(const char* path, const char* text, relaycomms::rc_bool asAttribute) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetDWord(const char* path, std::uint32_t* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetInt64(const char* path, std::int64_t* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetBool(const char* path, std::uint8_t* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetByte(const char* path, std::uint8_t* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetFloat(const char* path, float* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetWord(const char* path, std::uint16_t* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetUInt(const char* path, std::uint32_t* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetLong(const char* path, std::int32_t* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetInt(const char* path, std::int32_t* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetDouble(const char* path, double* out) = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetText(const char* path, const char** out) = 0;
  // The Default reads have no success flag: with def 0, a result of 0 may be a stored 0 or the
  // default. Use GetDWord where that matters. An overlong path section still throws instead of
  // yielding def.
  virtual std::uint32_t RC_STDCALL GetDWordDefault(const char* path, std::uint32_t def) = 0;
  virtual std::int64_t RC_STDCALL GetInt64Default(const char* path, std::int64_t def) = 0;
  virtual std::uint8_t RC_STDCALL GetBoolDefault(const char* path, std::uint8_t def) = 0;
  virtual std::uint8_t RC_STDCALL GetByteDefault(const char* path, std::uint8_t def) = 0;
  virtual float RC_STDCALL GetFloatDefault(const char* path, float def) = 0;
  // def is converted to 16 unsigned bits, so -1 as a "missing" marker comes back as 65535 and does
  // not compare equal to -1.
  virtual std::uint16_t RC_STDCALL GetWordDefault(const char* path, std::uint16_t def) = 0;
  virtual std::uint32_t RC_STDCALL GetUIntDefault(const char* path, std::uint32_t def) = 0;
  virtual std::int32_t RC_STDCALL GetLongDefault(const char* path, std::int32_t def) = 0;
  virtual std::int32_t RC_STDCALL GetIntDefault(const char* path, std::int32_t def) = 0;
  virtual double RC_STDCALL GetDoubleDefault(const char* path, double def) = 0;
  virtual const char* RC_STDCALL GetTextDefault(const char* path, const char* def) = 0;
  virtual IXMLNode* RC_STDCALL GetRootNode() = 0;
  virtual IXMLNode* RC_STDCALL FindNode(const char* path) = 0;
  // The flags differ in meaning and order from GetRawXML: here declarations, indent, root tag;
  // there indent, tags, terminate. As they share one type, a call copied from one to the other
  // compiles with the wrong options.
  virtual relaycomms::rc_bool RC_STDCALL GetXML(char*& buffer, std::uint32_t& capacity, std::uint32_t& length,
                                                relaycomms::rc_bool withDeclarations, relaycomms::rc_bool indent,
                                                relaycomms::rc_bool withRootTag, std::uint32_t sizeLimit,
                                                relaycomms::rc_bool* exceedsLimit) = 0;
  virtual void* RC_STDCALL AllocateMemory(std::uint32_t size) = 0;
  virtual void RC_STDCALL FreeMemory(void* block) = 0;
  virtual relaycomms::rc_bool RC_STDCALL IsEmpty() = 0;
  virtual IXMLParser* RC_STDCALL Clone() = 0;
  // text carries no length, so it ends at its first NUL; data received as bytes and a count needs
  // a terminator added first.
  virtual relaycomms::rc_bool RC_STDCALL Create(const char* text) = 0;

 protected:
  // Being protected, it makes deleting through an IXMLParser pointer a compile error. Making it
  // virtual would add to the table that hosts share.
  ~IXMLParser() = default;
};
