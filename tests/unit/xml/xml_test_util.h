// Helpers shared by the XML document tests.
#pragma once

#include <cstdint>
#include <string>

#include "xml/CXMLNode.h"
#include "xml/CXMLParser.h"

// The compact text form of a node (tags on, terminator counted off).
inline std::string RawText(CXMLNode& node, bool indent = false, bool tags = true) {
  char* buffer = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t length = 0;
  node.GetRawXML(buffer, capacity, length, indent, tags, false, 0, nullptr);
  std::string text(buffer ? buffer : "", length);
  node.FreeMemory(buffer);
  return text;
}

inline std::string DocumentText(CXMLParser& parser, bool declarations = true, bool indent = false,
                                bool rootTag = true) {
  char* buffer = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t length = 0;
  bool ok = parser.GetXML(buffer, capacity, length, declarations, indent, rootTag, 0, nullptr);
  std::string text = ok && length ? std::string(buffer, length - 1) : std::string();
  parser.FreeMemory(buffer);
  return text;
}

// Catches the `const char*` the document operations throw.
template <typename F>
std::string Thrown(F&& f) {
  try {
    f();
  } catch (const char* message) {
    return message;
  }
  return "";
}
