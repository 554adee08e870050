// Between the parser object (CXMLParser.cpp) and its reader (xml_reader.cpp):
// the texts of the failures that both of them report. The reader's own parse
// errors stay in its unit.
#pragma once

namespace xmlreader {

// The parser object cannot hold its copy of the text (also when the second,
// counting run of a failed parse needs a fresh one).
inline constexpr char kErrCreateMemory[] =
    "CXMLParser::Create - Not enough memory available to store XML document.";
inline constexpr char kErrFragmentMemory[] =
    "CXMLParser::CreateFromFragment - Not enough memory available to store XML document.";

}  // namespace xmlreader
