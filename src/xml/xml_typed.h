// The typed reads and writes of the XML document, written once for its two
// faces: the node's GetChild* / SetChild* and the parser object's Get* / Set*.
// Each face finds its text its own way (a path below the node, or a path that
// starts with the root's name) and hands the lookup here; the conversions are
// inline, so a face's typed read compiles to what a copy of its own would.
#pragma once

#include <cstdint>

#include "xml/CXMLNode.h"
#include "xml/xml_number.h"

namespace xmltyped {

// A host that passes no place for the value gets a refusal, not a write
// through a null pointer. Always false.
bool RefuseMissingOut(const char* operation);

// ---- reads --------------------------------------------------------------------

// The text read of a face: `find()` gives the node at the path or null.
template <typename Find>
inline bool ReadText(const char* operation, const char** out, Find&& find) {
  if (out == nullptr) return RefuseMissingOut(operation);
  CXMLNode* node = find();
  if (!node) {
    *out = "";
    return false;
  }
  *out = node->GetValue();
  return true;
}

// One typed read. `textAt(&text)` is the face's text read, false when no node
// is at the path; `convert(text, value)` stores the value and is false when
// the text holds none of the kind. Either way out of a value gives 0 and false.
template <typename T, typename TextAt, typename Convert>
inline bool Read(const char* operation, T* out, TextAt&& textAt, Convert&& convert) {
  if (out == nullptr) return RefuseMissingOut(operation);
  const char* text;
  if (textAt(&text) && convert(text, *out)) return true;
  *out = 0;
  return false;
}

// Conversions of a decoded value text.
inline bool ToDWord(const char* text, std::uint32_t& value) {
  value = static_cast<std::uint32_t>(xmlnum::ReadTruncated(text));
  return true;
}
inline bool ToInt64(const char* text, std::int64_t& value) {
  value = xmlnum::ReadInt64(text);
  return true;
}
inline bool ToByte(const char* text, std::uint8_t& value) {
  value = static_cast<std::uint8_t>(xmlnum::ReadInt64(text));
  return true;
}
inline bool ToFloat(const char* text, float& value) {
  value = xmlnum::ReadFloat(text);
  return true;
}
inline bool ToLong(const char* text, std::int32_t& value) {
  value = static_cast<std::int32_t>(xmlnum::ReadInt64(text));
  return true;
}
inline bool ToDouble(const char* text, double& value) {
  value = xmlnum::ReadDouble(text);
  return true;
}

// The two faces read a word and a bool differently, and hosts rely on each
// face's reading, so both stay.
enum class WordRead : std::uint8_t {
  kInteger,    // the node's: an integer like Byte's, so «1e3» gives 1
  kTruncated,  // the parser object's: its DWord read narrowed, so «1e3» gives 1000
};
template <WordRead kHow>
inline bool ToWord(const char* text, std::uint16_t& value) {
  if constexpr (kHow == WordRead::kInteger) {
    value = static_cast<std::uint16_t>(xmlnum::ReadInt64(text));
  } else {
    value = static_cast<std::uint16_t>(xmlnum::ReadTruncated(text));
  }
  return true;
}

enum class EmptyBool : std::uint8_t {
  kNoValue,  // the node's: an empty text holds no bool (0 and false)
  kTrue,     // the parser object's: any node found is a value, and "" has no leading "0"
};
// 0 when the text starts with "0", 1 otherwise.
template <EmptyBool kEmpty>
inline bool ToBool(const char* text, std::uint8_t& value) {
  if constexpr (kEmpty == EmptyBool::kNoValue) {
    if (!*text) return false;
  }
  value = *text == '0' ? 0 : 1;
  return true;
}

// ---- writes -------------------------------------------------------------------

// Constant texts, so a bool written by pointer needs no copy.
inline constexpr char kTrueText[] = "1";
inline constexpr char kFalseText[] = "0";
inline const char* BoolText(std::uint8_t value) { return value ? kTrueText : kFalseText; }

// Significant digits requested for Float and Double: the node writes every
// digit a double holds, the parser object's writes keep to 7 (what a float
// holds), and hosts read each face's texts as they are.
inline constexpr int kNodeRealDigits = 45;
inline constexpr int kParserRealDigits = 7;

// The text of a number, in a buffer of its own.
class NumberText {
 public:
  static NumberText Unsigned(std::uint64_t value);
  static NumberText Signed(std::int64_t value);
  // The general format of xmlnum::FormatGeneral.
  static NumberText Real(double value, int precision);
  const char* c_str() const { return text_; }

 private:
  NumberText() = default;
  char text_[64];
};

}  // namespace xmltyped
