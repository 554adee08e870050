/*
 * Checks CXMLParser as an object that is addressed by absolute paths, whose first section stands
 * for the root. Reads come in two forms, one that reports success and fills a variable and one
 * that returns a default; writes create what is missing, the root included. The rules for numbers
 * differ in places from those of CXMLNode, and some tests hold both side by side.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "xml_test_util.h"

namespace {

// Lookups in an object that never parsed anything give null, and the error is an empty text, so
// callers need no special case for a new object.
TEST(CXMLParserObject, NewObjectIsEmpty) {
  CXMLParser doc;
  EXPECT_TRUE(doc.IsEmpty());
  EXPECT_EQ(doc.GetRootNode(), nullptr);
  EXPECT_EQ(doc.FindNode(""), nullptr);
  EXPECT_EQ(doc.FindNode("a"), nullptr);
  EXPECT_EQ(DocumentText(doc), "");
  EXPECT_STREQ(doc.GetError(), "");
  void* out = &doc;
  EXPECT_EQ(doc.QueryInterface(relaycomms::Guid{}, &out), relaycomms::kResultNotImplemented);
  EXPECT_EQ(out, &doc);
  EXPECT_EQ(doc.AddRef(), 0u);
  EXPECT_EQ(doc.Release(), 0u);
}

TEST(CXMLParserObject, AbsolutePathsStartAtTheRoot) {
  CXMLParser doc;
  ASSERT_TRUE(doc.Create("<msg><item id=\"4\">x&amp;y</item></msg>"));
  CXMLNode* root = doc.GetRootNode();
  EXPECT_EQ(doc.FindNode("msg"), root);
  EXPECT_EQ(doc.FindNode("msg/"), root);
  EXPECT_TRUE(doc.FindNode("msg/item/id")->IsAttribute());
  // For a read, the first section has to be the root's actual name.
  EXPECT_EQ(doc.FindNode("other/item"), nullptr);
  // An empty path gives null here, whereas a node's FindNode returns the node itself.
  EXPECT_EQ(doc.FindNode(""), nullptr);
  const char* text = nullptr;
  EXPECT_TRUE(doc.GetText("msg/item", &text));
  EXPECT_STREQ(text, "x&y");
  // A failed read overwrites the text of the earlier one with an empty string, so a stale result
  // can't be taken for a new one.
  EXPECT_FALSE(doc.GetText("msg/none", &text));
  EXPECT_STREQ(text, "");
  EXPECT_EQ(doc.GetDWordDefault("msg/item/id", 9), 4u);
  EXPECT_EQ(doc.GetDWordDefault("msg/none", 9), 9u);
  EXPECT_STREQ(doc.GetTextDefault("msg/none", "dflt"), "dflt");
  EXPECT_STREQ(doc.GetTextDefault("msg/item", "dflt"), "x&y");
}

TEST(CXMLParserObject, TypedReadsAndDefaults) {
  CXMLParser doc;
  ASSERT_TRUE(doc.Create("<m><e/><w>1e3</w><n>-3</n><f>0.5</f><big>5000000000</big></m>"));
  std::uint8_t b = 9;
  // The same empty element is true through the document and not found through the node. Code that
  // switches between the two levels has to allow for this.
  EXPECT_TRUE(doc.GetBool("m/e", &b));
  EXPECT_EQ(b, 1) << "an empty text is true at this level";
  std::uint8_t nb = 9;
  EXPECT_FALSE(doc.GetRootNode()->GetChildBool("e", &nb));
  std::uint16_t w = 0;
  // The document's Word getter understands the exponent and reads 1000; the node's stops at the
  // 'e' and reads 1.
  EXPECT_TRUE(doc.GetWord("m/w", &w));
  EXPECT_EQ(w, 1000);
  EXPECT_TRUE(doc.GetRootNode()->GetChildWord("w", &w));
  EXPECT_EQ(w, 1);
  std::int32_t i = 0;
  EXPECT_TRUE(doc.GetInt("m/n", &i));
  EXPECT_EQ(i, -3);
  std::uint32_t dw = 0;
  // Minus three wraps to 2^32 - 3 = 4294967293.
  EXPECT_TRUE(doc.GetDWord("m/n", &dw));
  EXPECT_EQ(dw, 4294967293u);
  EXPECT_EQ(doc.GetInt64Default("m/big", 0), 5000000000LL);
  // Defaults stand in for missing nodes, not for empty or unreadable ones: e exists, so its empty
  // text is converted to 0.
  EXPECT_EQ(doc.GetIntDefault("m/e", 5), 0) << "an existing node wins over the default";
  EXPECT_EQ(doc.GetLongDefault("m/x", -5), -5);
  EXPECT_EQ(doc.GetByteDefault("m/x", 7), 7);
  EXPECT_EQ(doc.GetWordDefault("m/x", 8), 8);
  EXPECT_EQ(doc.GetUIntDefault("m/n", 8), 4294967293u);
  EXPECT_EQ(doc.GetBoolDefault("m/x", 1), 1);
  // The text "-3" starts with a character other than '0', so it is true.
  EXPECT_EQ(doc.GetBoolDefault("m/n", 0), 1);
  EXPECT_FLOAT_EQ(doc.GetFloatDefault("m/f", 2.f), 0.5f);
  EXPECT_DOUBLE_EQ(doc.GetDoubleDefault("m/x", 2.5), 2.5);
  double d = 1;
  EXPECT_FALSE(doc.GetDouble("m/x", &d));
  EXPECT_EQ(d, 0);
}

// In an empty document the first write creates the root and names it after the path's first
// section. Later writes ignore what that section says, so "x/a" lands under msg, while a read of
// the same path would find nothing.
TEST(CXMLParserObject, SetTextNamesTheRootAndWritesBelowIt) {
  CXMLParser doc;
  CXMLNode* id = doc.SetText("msg/id", "7", true);
  ASSERT_NE(id, nullptr);
  EXPECT_TRUE(id->IsAttribute());
  EXPECT_EQ(DocumentText(doc), "<msg id=\"7\"/>");
  EXPECT_NE(doc.SetText("x/a", "1", false), nullptr);
  EXPECT_EQ(DocumentText(doc), "<msg id=\"7\"><a>1</a></msg>") << "any first section stands for the root";
  // A path with one section, with or without a trailing slash, sets the root's own value, and the
  // second of these writes replaces the first.
  EXPECT_EQ(doc.SetText("msg", "v<", false), doc.GetRootNode());
  EXPECT_EQ(doc.SetText("msg/", "w", false), doc.GetRootNode());
  EXPECT_EQ(doc.SetText("", "x", false), nullptr);
  // The root's value is written in front of its children, although it was set after a had been
  // added.
  EXPECT_EQ(DocumentText(doc), "<msg id=\"7\">w<a>1</a></msg>");
}

TEST(CXMLParserObject, TypedWritesUseSevenDigits) {
  CXMLParser doc;
  struct Case {
    CXMLNode* (*write)(CXMLParser&);
    const char* text;
  } cases[] = {
      {[](CXMLParser& p) { return p.SetDouble("m/v", 3.14159265, false); }, "3.141593"},
      {[](CXMLParser& p) { return p.SetDouble("m/v", 0.05, false); }, "5.e-002"},
      {[](CXMLParser& p) { return p.SetFloat("m/v", 12345678.f, false); }, "1.234568e+007"},
      {[](CXMLParser& p) { return p.SetDouble("m/v", 9999999.6, false); }, "1.e+007"},
      {[](CXMLParser& p) { return p.SetDouble("m/v", 0.1, false); }, "0.1"},
      {[](CXMLParser& p) { return p.SetDouble("m/v", -2.5, false); }, "-2.5"},
      {[](CXMLParser& p) { return p.SetDouble("m/v", 1234567, false); }, "1234567"},
      {[](CXMLParser& p) { return p.SetDouble("m/v", INFINITY, false); }, "inf"},
      {[](CXMLParser& p) { return p.SetBool("m/v", 2, false); }, "1"},
      {[](CXMLParser& p) { return p.SetBool("m/v", 0, false); }, "0"},
      {[](CXMLParser& p) { return p.SetDWord("m/v", 4000000000u, false); }, "4000000000"},
      {[](CXMLParser& p) { return p.SetUInt("m/v", 1, false); }, "1"},
      {[](CXMLParser& p) { return p.SetInt64("m/v", INT64_MIN, false); }, "-9223372036854775808"},
      {[](CXMLParser& p) { return p.SetInt("m/v", -1, false); }, "-1"},
      {[](CXMLParser& p) { return p.SetLong("m/v", -2, false); }, "-2"},
      {[](CXMLParser& p) { return p.SetByte("m/v", 200, false); }, "200"},
      {[](CXMLParser& p) { return p.SetWord("m/v", 60000, false); }, "60000"},
  };
  // The rows share one path, so each write must fully replace the text of the row before, and the
  // result is read back through the document.
  for (const auto& c : cases) {
    CXMLNode* node = c.write(doc);
    ASSERT_NE(node, nullptr);
    const char* text = nullptr;
    EXPECT_TRUE(doc.GetText("m/v", &text));
    EXPECT_STREQ(text, c.text);
  }
}

// The declaration at the top is left behind and only the root's tree is copied. The source is
// destroyed first, so the copy must stand on its own; it belongs to the caller, who deletes it.
TEST(CXMLParserObject, CloneCopiesTheRootOnly) {
  CXMLParser* copy;
  {
    CXMLParser doc;
    ASSERT_TRUE(doc.Create("<?xml version=\"1.0\"?><msg a=\"1\"><b>t</b></msg>"));
    copy = doc.Clone();
  }
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(DocumentText(*copy), "<msg a=\"1\"><b>t</b></msg>");
  EXPECT_EQ(copy->Declarations().AllChildrenCount(), 0u);
  EXPECT_STREQ(copy->GetError(), "");
  delete copy;
}

// Errors raised below the document reach its callers unchanged. A getter with a default throws too
// when a section is too long, so the default does not cover a bad path.
TEST(CXMLParserObject, ThrowsPassThrough) {
  CXMLParser doc;
  ASSERT_TRUE(doc.Create("<m a=\"1\"/>"));
  EXPECT_EQ(Thrown([&] { doc.SetText("m/a/x", "1", false); }), kXmlErrorAttributeChildren);
  std::string longPath = "m/" + std::string(700, 'p');
  EXPECT_EQ(Thrown([&] { doc.FindNode(longPath.c_str()); }), kXmlErrorTokenTooLong);
  EXPECT_EQ(Thrown([&] { doc.GetIntDefault(longPath.c_str(), 1); }), kXmlErrorTokenTooLong);
}

TEST(CXMLParserObject, TableIsReachableThroughTheInterface) {
  CXMLParser doc;
  IXMLParser* host = &doc;
  ASSERT_TRUE(host->Create("<a><b>2</b></a>"));
  std::int32_t v = 0;
  EXPECT_TRUE(host->GetInt("a/b", &v));
  EXPECT_EQ(v, 2);
  IXMLNode* root = host->GetRootNode();
  EXPECT_STREQ(root->GetName(), "a");
  IXMLParser* copy = host->Clone();
  EXPECT_FALSE(copy->IsEmpty());
  // Deleting through the concrete class runs its destructor whether or not the interface has a
  // virtual one.
  delete static_cast<CXMLParser*>(copy);
  void* block = host->AllocateMemory(16);
  EXPECT_NE(block, nullptr);
  host->FreeMemory(block);
  // Freeing null must be accepted.
  host->FreeMemory(nullptr);
}

}  // namespace
