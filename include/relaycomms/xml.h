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

class IXMLNode {
 public:
  virtual std::int32_t QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;
  virtual const char* GetValue() = 0;
  virtual relaycomms::rc_bool IsName(const char* name) = 0;
  virtual relaycomms::rc_bool GetChildDWord(const char* path, std::uint32_t* out) = 0;
  virtual relaycomms::rc_bool GetChildInt64(const char* path, std::int64_t* out) = 0;
  virtual relaycomms::rc_bool GetChildBool(const char* path, std::uint8_t* out) = 0;
  virtual relaycomms::rc_bool GetChildByte(const char* path, std::uint8_t* out) = 0;
  virtual relaycomms::rc_bool GetChildFloat(const char* path, float* out) = 0;
  virtual relaycomms::rc_bool GetChildWord(const char* path, std::uint16_t* out) = 0;
  virtual relaycomms::rc_bool GetChildUInt(const char* path, std::uint32_t* out) = 0;
  virtual relaycomms::rc_bool GetChildLong(const char* path, std::int32_t* out) = 0;
  virtual relaycomms::rc_bool GetChildInt(const char* path, std::int32_t* out) = 0;
  virtual relaycomms::rc_bool GetChildDouble(const char* path, double* out) = 0;
  virtual relaycomms::rc_bool GetChildText(const char* path, const char** out) = 0;
  virtual const char* GetName() = 0;
  virtual std::uint32_t GetAttributeCount() = 0;
  virtual std::uint32_t GetChildCount() = 0;
  virtual IXMLNode* GetParent() = 0;
  virtual IXMLNode* GetFirstChild() = 0;
  // Appends this node's text form behind `length` bytes of `buffer` (null or
  // a block from AllocateMemory), growing it on the module's heap.
  virtual relaycomms::rc_bool GetRawXML(char*& buffer, std::uint32_t& capacity, std::uint32_t& length,
                                        relaycomms::rc_bool indent, relaycomms::rc_bool tags,
                                        relaycomms::rc_bool terminate, std::uint32_t sizeLimit,
                                        relaycomms::rc_bool* exceedsLimit) = 0;
  virtual IXMLNode* GetNextSibling() = 0;
  virtual IXMLNode* GetFirstAttribute() = 0;
  virtual IXMLNode* GetNextAttribute() = 0;
  virtual IXMLNode* FindNode(const char* path) = 0;
  virtual IXMLNode* SetChildDWord(const char* path, std::uint32_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetChildInt64(const char* path, std::int64_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetChildBool(const char* path, std::uint8_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetChildByte(const char* path, std::uint8_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetChildFloat(const char* path, float value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetChildWord(const char* path, std::uint16_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetChildUInt(const char* path, std::uint32_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetChildLong(const char* path, std::int32_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetChildInt(const char* path, std::int32_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetChildDouble(const char* path, double value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetChildText(const char* path, const char* text, relaycomms::rc_bool asAttribute) = 0;
  virtual void SetNamePtr(const char* name) = 0;
  virtual void SetValuePtr(const char* value) = 0;
  virtual void SetName(const char* name) = 0;
  virtual void SetValue(const char* text) = 0;
  virtual IXMLNode* AddNode(const char* name, relaycomms::rc_bool isAttribute) = 0;
  virtual void* AllocateMemory(std::uint32_t size) = 0;
  virtual void FreeMemory(void* block) = 0;
  virtual relaycomms::rc_bool SortChildren(const char* primaryPath, relaycomms::rc_bool usePrimary,
                                           relaycomms::rc_bool ascending, const char* secondaryPath,
                                           relaycomms::rc_bool useSecondary, std::uint32_t unused) = 0;
  virtual IXMLNode* Clone() = 0;
  virtual void Delete() = 0;
  virtual ~IXMLNode() = default;
};

// The parser object (object kind 26). Paths are absolute: the first section
// names the root element. The table has no destructor entry; the module
// destroys the object (KillInterface for kind 26).
class IXMLParser {
 public:
  virtual std::int32_t QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;
  virtual IXMLNode* SetDWord(const char* path, std::uint32_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetInt64(const char* path, std::int64_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetBool(const char* path, std::uint8_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetByte(const char* path, std::uint8_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetFloat(const char* path, float value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetWord(const char* path, std::uint16_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetUInt(const char* path, std::uint32_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetLong(const char* path, std::int32_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetInt(const char* path, std::int32_t value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetDouble(const char* path, double value, relaycomms::rc_bool asAttribute) = 0;
  virtual IXMLNode* SetText(const char* path, const char* text, relaycomms::rc_bool asAttribute) = 0;
  virtual relaycomms::rc_bool GetDWord(const char* path, std::uint32_t* out) = 0;
  virtual relaycomms::rc_bool GetInt64(const char* path, std::int64_t* out) = 0;
  virtual relaycomms::rc_bool GetBool(const char* path, std::uint8_t* out) = 0;
  virtual relaycomms::rc_bool GetByte(const char* path, std::uint8_t* out) = 0;
  virtual relaycomms::rc_bool GetFloat(const char* path, float* out) = 0;
  virtual relaycomms::rc_bool GetWord(const char* path, std::uint16_t* out) = 0;
  virtual relaycomms::rc_bool GetUInt(const char* path, std::uint32_t* out) = 0;
  virtual relaycomms::rc_bool GetLong(const char* path, std::int32_t* out) = 0;
  virtual relaycomms::rc_bool GetInt(const char* path, std::int32_t* out) = 0;
  virtual relaycomms::rc_bool GetDouble(const char* path, double* out) = 0;
  virtual relaycomms::rc_bool GetText(const char* path, const char** out) = 0;
  virtual std::uint32_t GetDWordDefault(const char* path, std::uint32_t def) = 0;
  virtual std::int64_t GetInt64Default(const char* path, std::int64_t def) = 0;
  virtual std::uint8_t GetBoolDefault(const char* path, std::uint8_t def) = 0;
  virtual std::uint8_t GetByteDefault(const char* path, std::uint8_t def) = 0;
  virtual float GetFloatDefault(const char* path, float def) = 0;
  virtual std::uint16_t GetWordDefault(const char* path, std::uint16_t def) = 0;
  virtual std::uint32_t GetUIntDefault(const char* path, std::uint32_t def) = 0;
  virtual std::int32_t GetLongDefault(const char* path, std::int32_t def) = 0;
  virtual std::int32_t GetIntDefault(const char* path, std::int32_t def) = 0;
  virtual double GetDoubleDefault(const char* path, double def) = 0;
  virtual const char* GetTextDefault(const char* path, const char* def) = 0;
  virtual IXMLNode* GetRootNode() = 0;
  virtual IXMLNode* FindNode(const char* path) = 0;
  virtual relaycomms::rc_bool GetXML(char*& buffer, std::uint32_t& capacity, std::uint32_t& length,
                                     relaycomms::rc_bool withDeclarations, relaycomms::rc_bool indent,
                                     relaycomms::rc_bool withRootTag, std::uint32_t sizeLimit,
                                     relaycomms::rc_bool* exceedsLimit) = 0;
  virtual void* AllocateMemory(std::uint32_t size) = 0;
  virtual void FreeMemory(void* block) = 0;
  virtual relaycomms::rc_bool IsEmpty() = 0;
  virtual IXMLParser* Clone() = 0;
  virtual relaycomms::rc_bool Create(const char* text) = 0;

 protected:
  ~IXMLParser() = default;
};
