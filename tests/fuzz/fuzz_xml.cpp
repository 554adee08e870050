// Arbitrary bytes into the XML parser (whole documents and fragments), then
// the text output, deep copies and path reads on whatever parsed. The first
// byte picks the entry point and the output flags; the rest is the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xml/CXMLParser.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_xml: %s\n", what);
    std::abort();
  }
}

std::string Output(CXMLParser& doc, bool declarations, bool indent, bool rootTag) {
  char* buffer = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t length = 0;
  bool ok = doc.GetXML(buffer, capacity, length, declarations, indent, rootTag, 0, nullptr);
  Check(length <= capacity, "length beyond capacity");
  std::string text;
  if (ok) {
    Check(length > 0 && buffer[length - 1] == 0, "output not terminated");
    text.assign(buffer, length - 1);
    Check(text.size() == std::strlen(buffer), "terminator inside the output");
  }
  doc.FreeMemory(buffer);
  return text;
}

// The text of a node copy (which writes comments as nothing).
std::string NodeCopyText(CXMLNode* source) {
  CXMLNode* node = source->Clone();
  Check(node != nullptr, "node clone failed");
  char* raw = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t length = 0;
  node->GetRawXML(raw, capacity, length, false, true, true, 0, nullptr);
  std::string text = raw ? raw : "";
  node->FreeMemory(raw);
  node->Delete();
  return text;
}

// A copy of a document as parsed, before any edit (the copy of its blocks
// rather than the walk), writes what a node copy writes, also once the
// source has been parsed over.
void CheckFreshCopy(CXMLParser& doc) {
  std::string expected = NodeCopyText(doc.GetRootNode());
  CXMLParser* copy = doc.Clone();
  Check(copy != nullptr, "clone of a parsed document failed");
  doc.Create("<z/>");
  Check(Output(*copy, false, false, true) == expected, "a parsed document's copy reads otherwise");
  Check(copy->GetRootNode()->EstimateRawSize() >= expected.size(), "a copy records short lengths");
  delete copy;
}

// Reads along the paths of the tree. A node that is the first of its name
// at every step of its path (`exact`) must be found again by that path.
void ReadPaths(CXMLParser& doc, CXMLNode* node, const std::string& path, bool exact, int budget) {
  for (CXMLNode* c = node->FirstInList(); c && budget > 0; c = c->NextInList(), --budget) {
    if (!c->HasName()) continue;
    std::string childPath = path + "/" + c->GetName();
    if (childPath.size() > 2000) continue;
    bool first = exact && node->FindChild(c->GetName()) == c && std::strchr(c->GetName(), '/') == nullptr &&
                 *c->GetName();
    try {
      CXMLNode* found = doc.FindNode(childPath.c_str());
      if (first) Check(found == c, "path of an existing node not found");
      if (!found) continue;
      const char* text = nullptr;
      Check(doc.GetText(childPath.c_str(), &text) && text, "GetText of an existing node");
      std::int64_t i64;
      double d;
      std::uint8_t b;
      doc.GetInt64(childPath.c_str(), &i64);
      doc.GetDouble(childPath.c_str(), &d);
      doc.GetBool(childPath.c_str(), &b);
      found->GetChildText("", &text);
      ReadPaths(doc, c, childPath, first, budget / 2);
    } catch (const char*) {
      // A name with a "/" or a section beyond the tokeniser's window.
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t mode = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  CXMLParser doc;
  bool fragment = mode & 1;
  bool ok = fragment ? doc.CreateFromFragment(text.c_str(), "X") : doc.Create(text.c_str());
  if (fragment) {
    // The entry points that take a length or a block read the same text (up
    // to its first NUL) exactly as the one that takes a terminated text.
    std::size_t length = std::strlen(text.c_str());
    std::string expected = ok ? Output(doc, true, false, true) : std::string();
    CXMLParser counted;
    bool countedOk = counted.CreateFromFragment(text.data(), length, "X");
    Check(countedOk == ok, "the length entry decides otherwise");
    Check(!std::strcmp(counted.GetError(), doc.GetError()), "the length entry errs otherwise");
    if (ok) Check(Output(counted, true, false, true) == expected, "the length entry reads otherwise");
    auto* block = static_cast<char*>(doc.AllocateMemory(static_cast<std::uint32_t>(length + 9)));
    Check(block != nullptr, "no block");
    std::memcpy(block + 8, text.c_str(), length + 1);
    CXMLParser adopted;
    bool adoptedOk = adopted.AdoptFragment(block, 8, length, "X");
    Check(adoptedOk == ok, "the block entry decides otherwise");
    Check(!std::strcmp(adopted.GetError(), doc.GetError()), "the block entry errs otherwise");
    if (ok) Check(Output(adopted, true, false, true) == expected, "the block entry reads otherwise");
    if (ok) CheckFreshCopy(adopted);
  }
  if (!ok) {
    Check(doc.IsEmpty(), "a failed parse left a root behind");
    // A document of declarations alone is refused without an error and
    // keeps them; whatever is left must still be readable.
    for (CXMLNode* c = doc.Declarations().FirstInList(); c; c = c->NextInList()) {
      c->GetValue();
      if (c->HasName()) Check(std::strlen(c->GetName()) < text.size() + 1, "bad name");
    }
    return 0;
  }
  if (doc.IsEmpty()) return 0;
  std::string compact = Output(doc, true, mode & 2, !(mode & 4));
  Output(doc, true, true, true);
  doc.GetRootNode()->EstimateRawSize();

  // What the document writes (without declarations, which the dialect cannot
  // always read back) parses again.
  std::string plain = Output(doc, false, false, true);
  CXMLParser again;
  if (!again.Create(plain.c_str())) {
    Check(std::strstr(again.GetError(), "nested too deeply") != nullptr,
          "the output of a parsed document does not parse");
  } else {
    CheckFreshCopy(again);
  }

  // Edits on the parsed tree give its nodes memory of their own and heap
  // children; all of it must go with the document.
  try {
    std::string rootPath = doc.GetRootNode()->GetName();
    if (CXMLNode* first = doc.GetRootNode()->GetFirstChild()) {
      if (first->HasName()) doc.SetText((rootPath + "/" + first->GetName() + "/w").c_str(), "v&", mode & 8);
      first->SetValue("edited");
      first->AddNode("n", false);
    }
    doc.SetInt((rootPath + "/count").c_str(), 3, mode & 16);
  } catch (const char*) {
  }
  Output(doc, true, false, true);

  CXMLParser* copy = doc.Clone();
  Check(copy != nullptr, "clone failed");
  CXMLNode* node = doc.GetRootNode()->Clone();
  Check(node != nullptr, "node clone failed");
  doc.Create("<z/>");  // the copies own their texts
  std::string copied = Output(*copy, false, false, true);
  // Both ways of copying keep the same text.
  char* raw = nullptr;
  std::uint32_t rawCapacity = 0;
  std::uint32_t rawLength = 0;
  node->GetRawXML(raw, rawCapacity, rawLength, false, true, true, 0, nullptr);
  Check(raw && copied == raw, "the document copy and the node copy differ");
  node->FreeMemory(raw);
  Check(copy->GetRootNode()->EstimateRawSize() == node->EstimateRawSize(), "the copies record other lengths");
  node->Delete();
  const char* rootName = copy->GetRootNode()->GetName();
  ReadPaths(*copy, copy->GetRootNode(), rootName, std::strchr(rootName, '/') == nullptr, 64);
  delete copy;
  return 0;
}
