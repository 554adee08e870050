/*
 * Checks the text that nodes write through GetRawXML and documents through GetXML, along with how
 * the caller's block is filled and grown. Data, capacity and length are passed by reference and
 * belong together: the writer appends at length and may replace the block, so all three have to be
 * carried from call to call. Buffer keeps them for the tests and releases the block at the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "xml/xml_heap.h"
#include "xml_test_util.h"

namespace {

// Owns a block of the XML heap, which the writer may replace during a call; the destructor frees
// whichever block is named last. Text takes the length explicitly, so a terminating zero that was
// counted stays visible in comparisons.
struct Buffer {
  char* data = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t length = 0;
  ~Buffer() { XmlHeapFree(data); }
  std::string Text() const { return std::string(data ? data : "", length); }
};

CXMLNode* LeafWithAttributes(CXMLNode& a) {
  a.SetName("a");
  a.SetChildText("x", "1", true);
  // The attribute y gets a null value instead of an empty text; it must still be written, with
  // empty quotes.
  a.SetChildText("y", "", true)->SetValuePtr(nullptr);
  return &a;
}

TEST(GetRawXML, LeafWithAttributesAndTerminator) {
  CXMLNode a;
  LeafWithAttributes(a);
  Buffer out;
  EXPECT_TRUE(a.GetRawXML(out.data, out.capacity, out.length, false, true, true, 0, nullptr));
  // The tag has 15 characters and the terminator is counted too, which makes 16.
  EXPECT_EQ(out.length, 16u);
  EXPECT_EQ(out.Text(), std::string("<a x=\"1\" y=\"\"/>\0", 16));
  EXPECT_EQ(out.capacity, 1u + 1024u) << "first growth: pending text + 1024";
  Buffer bare;
  // Without the element's own tag its attributes go as well, so a leaf leaves nothing but the
  // terminator.
  EXPECT_TRUE(a.GetRawXML(bare.data, bare.capacity, bare.length, false, false, true, 0, nullptr));
  EXPECT_EQ(bare.Text(), std::string("\0", 1));
}

// When indenting, each level adds three blanks. An element holding just text stays on one line,
// while one with children puts them and its end tag on lines of their own.
TEST(GetRawXML, ShapesOfTheTextForm) {
  struct Case {
    const char* document;
    bool indent;
    const char* text;
  } cases[] = {
      {"<n>a&amp;b</n>", false, "<n>a&amp;b</n>"},
      {"<a>t<c/></a>", true, "<a>t\n   <c/>\n</a>\n"},
      {"<a><b>x</b><c><d/></c></a>", true, "<a>\n   <b>x</b>\n   <c>\n      <d/>\n   </c>\n</a>\n"},
      {"<a><!--x--><b/></a>", false, "<a><!--x--><b/></a>"},
      {"<a k=\"v&lt;\">  x  </a>", false, "<a k=\"v&lt;\">x</a>"},
  };
  for (const auto& c : cases) {
    CXMLParser doc;
    ASSERT_TRUE(doc.Create(c.document)) << c.document;
    EXPECT_EQ(RawText(*doc.GetRootNode(), c.indent), c.text) << c.document;
  }
}

TEST(GetRawXML, WritesStoredFormAndSkipsUnnamedNodes) {
  CXMLNode n;
  n.SetName("n");
  n.SetValue("a<b");
  EXPECT_EQ(RawText(n), "<n>a&lt;b</n>");
  CXMLNode p;
  p.SetName("p");
  p.AddComment("x<y", false);
  p.AddChild(false, false);  // unnamed, writes nothing
  EXPECT_EQ(RawText(p), "<p><!--x&lt;y--></p>");
  CXMLNode unnamed;
  Buffer out;
  // A top node without a name fails and writes nothing, not even the terminator that was asked
  // for.
  EXPECT_FALSE(unnamed.GetRawXML(out.data, out.capacity, out.length, false, true, true, 0, nullptr));
  EXPECT_EQ(out.length, 0u);
}

TEST(GetRawXML, AppendsBehindReservedBytesAndGrowsOnlyWhenFull) {
  CXMLNode n;
  n.SetName("abc");  // "<abc/>" is 6 bytes
  Buffer out;
  // The block must come from the same heap that Buffer frees to and that the writer grows from.
  out.data = static_cast<char*>(n.AllocateMemory(14));
  out.capacity = 14;
  out.length = 8;
  std::memset(out.data, 'H', 8);
  n.GetRawXML(out.data, out.capacity, out.length, false, true, false, 0, nullptr);
  EXPECT_EQ(out.Text(), "HHHHHHHH<abc/>");
  EXPECT_EQ(out.capacity, 14u) << "an exact fit does not grow";
  // The block is full, so the next piece, one byte, makes it grow to 14 + 1 + 1024 = 1039 with the
  // old contents kept.
  n.GetRawXML(out.data, out.capacity, out.length, false, true, false, 0, nullptr);
  EXPECT_EQ(out.Text(), "HHHHHHHH<abc/><abc/>");
  EXPECT_EQ(out.capacity, 14u + 1u + 1024u) << "grows by the pending text + 1024";
}

// The text is written whole whether or not the limit is passed. A size equal to the limit does not
// exceed it (23 against 23), and a limit of 0 means no limit.
TEST(GetRawXML, SizeLimitOnlyReports) {
  CXMLNode n;
  n.SetName("node");
  n.SetValue("0123456789");
  // 4+3 + (4+10+2) = 23
  ASSERT_EQ(n.EstimateRawSize(), 23u);
  struct Case {
    std::uint32_t limit;
    bool exceeds;
  } cases[] = {{1, true}, {0, false}, {22, true}, {23, false}, {100, false}};
  for (const auto& c : cases) {
    Buffer out;
    relaycomms::rc_bool exceeds = 7;
    n.GetRawXML(out.data, out.capacity, out.length, false, true, false, c.limit, &exceeds);
    EXPECT_EQ(exceeds, c.exceeds) << c.limit;
    EXPECT_EQ(out.Text(), "<node>0123456789</node>");
  }
}

// The parsed text is 28 characters long while the estimate is 23, so the estimate can lie below
// what is written and does not serve as a block size.
TEST(GetRawXML, EstimateAddsStoredLengths) {
  CXMLParser doc;
  ASSERT_TRUE(doc.Create("<ab k=\"vv\"><!--c--><c/></ab>"));
  // ab: 2+3 + (2+0+2) ; k: 2+1+4 ; comment: 0+3 ; c: 1+3
  EXPECT_EQ(doc.GetRootNode()->EstimateRawSize(), 9u + 7u + 3u + 4u);
}

// Each growth must reach the caller's variables at once. If the third one fails and data still
// named the first block, Buffer would free memory that was already given up.
TEST(GetRawXML, FailedGrowthLeavesTheCallerNamingTheLiveBlock) {
  CXMLParser doc;
  std::string big = "<r>";
  // The items come to about 5000 characters, more than two growth steps of roughly 1024 can hold,
  // so the third request is sure to happen.
  for (int i = 0; i < 200; ++i) big += "<item k=\"" + std::to_string(i) + "\">value</item>";
  big += "</r>";
  ASSERT_TRUE(doc.Create(big.c_str()));
  Buffer out;
  XmlHeapFailAfter(2);  // two growth steps, then the heap refuses
  std::string thrown = Thrown(
      [&] { doc.GetRootNode()->GetRawXML(out.data, out.capacity, out.length, false, true, true, 0, nullptr); });
  // The failure switch outlasts the call, so it is turned off before anything else needs the heap.
  XmlHeapFailAfter(-1);
  EXPECT_EQ(thrown, kXmlErrorRawMemory);
  ASSERT_NE(out.data, nullptr);
  EXPECT_GT(out.capacity, 2048u) << "the second block, not the first";
  EXPECT_LE(out.length, out.capacity);
  EXPECT_EQ(std::string(out.data, 3), "<r>");
  // The block is usable: writing the rest of it cannot overrun (ASan).
  std::memset(out.data, 'z', out.capacity);
}

TEST(GetXML, DocumentWithDeclarations) {
  CXMLParser doc;
  ASSERT_TRUE(doc.Create("<?xml version=\"1.0\"?>\n<!-- hi -->\n<a><b/></a>"));
  EXPECT_EQ(DocumentText(doc), "<?xml version=\"1.0\"?><!-- hi --><a><b/></a>");
  EXPECT_EQ(DocumentText(doc, false), "<a><b/></a>");
  // Leaving out the root tag also drops the declarations, even though they were asked for.
  EXPECT_EQ(DocumentText(doc, true, false, false), "<b/>") << "no declarations without the root tag";
  EXPECT_EQ(DocumentText(doc, true, true), "<?xml version=\"1.0\"?>\n<!-- hi -->\n<a>\n   <b/>\n</a>\n");
}

// Unlike GetRawXML on a node, which appends behind reserved bytes, an empty document resets the
// length to 0 and ends the old text at its first byte.
TEST(GetXML, EmptyDocumentWritesNothing) {
  CXMLParser doc;
  Buffer out;
  out.data = static_cast<char*>(doc.AllocateMemory(4));
  out.capacity = 4;
  out.length = 3;
  std::memcpy(out.data, "abc", 4);
  relaycomms::rc_bool exceeds = 1;
  EXPECT_FALSE(doc.GetXML(out.data, out.capacity, out.length, true, false, true, 0, &exceeds));
  EXPECT_EQ(out.length, 0u);
  EXPECT_EQ(out.data[0], 0);
  EXPECT_TRUE(doc.GetRootNode() == nullptr);
}

}  // namespace
