/*
 * Checks CXMLNode, both standing alone and inside trees that a CXMLParser built: stored and
 * decoded values, names, typed child access, paths, navigation, cloning and sorting. Parsed nodes
 * belong to the parser on the test's stack, so pointers into a tree are good while that parser
 * lives and keeps its document. Several tests run a table of cases against one node, each row
 * overwriting what the row before left. Output variables are preset to odd values such as 9 or 7,
 * so that a result can be told from a variable the call did not touch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/debug_output.h"
#include "xml_test_util.h"

namespace {

// Entities that lack their semicolon and numeric ones stay as written. Decoding is a single pass:
// the stored text &amp;amp; reads as &amp; and is not decoded a second time to a bare ampersand.
TEST(CXMLNodeValue, DecodesOnlyTheFivePredefinedEntities) {
  struct Case {
    const char* stored;
    const char* decoded;
  } cases[] = {
      {"a&lt;b&amp;c&#65;", "a<b&c&#65;"},     {"x &quot", "x &quot"}, {"&amp", "&amp"},
      {"&quot;&apos;&gt;&lt;&amp;", "\"'><&"}, {"&amp;amp;", "&amp;"}, {"", ""},
  };
  CXMLNode node;
  for (const auto& c : cases) {
    node.SetValuePtr(c.stored);
    EXPECT_STREQ(node.GetValue(), c.decoded) << c.stored;
  }
  // A null stored value still reads as an empty text, so callers of GetValue can use the result as
  // a string without a check.
  node.SetValuePtr(nullptr);
  EXPECT_STREQ(node.GetValue(), "");
}

TEST(CXMLNodeValue, SetValueEscapesAndRoundTrips) {
  CXMLNode node;
  node.SetValue("<a href='x'>");
  EXPECT_STREQ(node.StoredValue(), "&lt;a href=&apos;x&apos;&gt;");
  EXPECT_STREQ(node.GetValue(), "<a href='x'>");
  // Text that already looks escaped is escaped again: the ampersand of &amp; is stored as
  // &amp;amp;. Without that, GetValue would hand back a bare ampersand and the round trip would
  // lose four characters.
  node.SetValue("a &amp; b \"q\"");
  EXPECT_STREQ(node.StoredValue(), "a &amp;amp; b &quot;q&quot;");
  EXPECT_STREQ(node.GetValue(), "a &amp; b \"q\"");
  // Null clears the stored pointer itself instead of storing an empty text; StoredValue, unlike
  // GetValue, shows the difference.
  node.SetValue(nullptr);
  EXPECT_EQ(node.StoredValue(), nullptr);
}

// A text read stays as it was read until the node's next read, whatever the
// node's value becomes meanwhile: a parsed one, an owned one (freed by the
// next SetValue) and a host's borrowed one (which the host may change).
TEST(CXMLNodeValue, ReadTextsStayAsReadWhenTheValueChanges) {
  CXMLParser doc;
  ASSERT_TRUE(doc.Create("<r a=\"x&amp;y\"><v>plain</v></r>"));
  CXMLNode* attribute = doc.GetRootNode()->GetFirstAttribute();
  CXMLNode* v = doc.GetRootNode()->FindNode("v");
  ASSERT_NE(attribute, nullptr);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(attribute->GetValue(), "x&y");
  const char* parsed = v->GetValue();
  EXPECT_STREQ(parsed, "plain");
  v->SetValue("owned");
  EXPECT_STREQ(parsed, "plain");
  const char* owned = v->GetValue();
  EXPECT_STREQ(owned, "owned");
  v->SetValue("next");
  EXPECT_STREQ(owned, "owned");
  char host[] = "host";
  v->SetValuePtr(host);
  const char* borrowed = v->GetValue();
  host[0] = 'X';
  EXPECT_STREQ(borrowed, "host");
  // A new read takes the host's array as it stands now, which proves that SetValuePtr kept the
  // pointer, while the text read earlier held its own characters.
  EXPECT_STREQ(v->GetValue(), "Xost");
}

// SetNamePtr keeps the caller's address, so GetName returns that very pointer. SetName copies, so
// changing the array to "Xtem" afterwards leaves the node named "item". A node without a name
// matches nothing, and the comparison respects case.
TEST(CXMLNodeValue, NamesAreCopiedOrBorrowed) {
  CXMLNode node;
  EXPECT_FALSE(node.IsName("a"));
  char name[] = "item";
  node.SetNamePtr(name);
  EXPECT_EQ(node.GetName(), name);
  node.SetName(name);
  EXPECT_NE(node.GetName(), name);
  name[0] = 'X';
  EXPECT_TRUE(node.IsName("item"));
  EXPECT_FALSE(node.IsName("Item"));
}

// Gives each test a fresh document whose root has a child v holding "1" and an empty child e.
// Tests change v through SetV and read it back through the root's typed getters.
class CXMLNodeReads : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, which is why Root can dereference
  // the pointer unchecked.
  void SetUp() override { ASSERT_TRUE(doc_.Create("<r><v>1</v><e></e></r>")); }
  CXMLNode& Root() { return *doc_.GetRootNode(); }
  // The pointer is stored without a copy or escaping, so text must be in stored form and outlive
  // the reads; the string literals passed here do.
  void SetV(const char* text) { Root().FindNode("v")->SetValuePtr(text); }
  CXMLParser doc_;
};

// Just a leading '0' gives 0: "0.5" and "00" are 0, while "false" is 1 because it starts with 'f'.
// A found node sets the variable to 0 or 1 and nothing else.
TEST_F(CXMLNodeReads, BoolLooksAtTheFirstCharacterOnly) {
  struct Case {
    const char* text;
    std::uint8_t value;
    bool found;
  } cases[] = {{"1", 1, true}, {"yes", 1, true}, {"false", 1, true},
               {"0", 0, true}, {"00", 0, true},  {"0.5", 0, true}};
  for (const auto& c : cases) {
    SetV(c.text);
    std::uint8_t v = 9;
    EXPECT_EQ(Root().GetChildBool("v", &v), c.found) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  // An empty element counts as not found for this getter, with the same result as a missing one:
  // false, and the variable set to 0.
  std::uint8_t v = 9;
  EXPECT_FALSE(Root().GetChildBool("e", &v));
  EXPECT_EQ(v, 0);
  v = 9;
  EXPECT_FALSE(Root().GetChildBool("missing", &v));
  EXPECT_EQ(v, 0);
}

TEST_F(CXMLNodeReads, NumbersConvertAsTheirKindSays) {
  std::uint32_t dw;
  std::int32_t i;
  std::uint8_t b;
  std::uint16_t w;
  std::int64_t i64;
  float f;
  double d;
  // Minus one wraps to 2^32 - 1 = 4294967295 in the unsigned kind.
  SetV("-1");
  ASSERT_TRUE(Root().GetChildDWord("v", &dw));
  EXPECT_EQ(dw, 4294967295u);
  // The unsigned 32-bit getters understand an exponent and read 1000, whereas Int and Word stop at
  // the 'e' and read 1. Moving a caller from one getter to another can therefore change its
  // numbers.
  SetV("1e3");
  ASSERT_TRUE(Root().GetChildDWord("v", &dw));
  EXPECT_EQ(dw, 1000u);
  ASSERT_TRUE(Root().GetChildUInt("v", &dw));
  EXPECT_EQ(dw, 1000u);
  ASSERT_TRUE(Root().GetChildInt("v", &i));
  EXPECT_EQ(i, 1);
  ASSERT_TRUE(Root().GetChildWord("v", &w));
  EXPECT_EQ(w, 1);
  // A value too large for the type is cut to its low bits, not clamped: 300 - 256 = 44.
  SetV("300");
  ASSERT_TRUE(Root().GetChildByte("v", &b));
  EXPECT_EQ(b, 44);
  // This number lies above 2^32 = 4294967296, so it would come back changed if the 64-bit getter
  // passed through a 32-bit value.
  SetV("5000000000");
  ASSERT_TRUE(Root().GetChildInt64("v", &i64));
  EXPECT_EQ(i64, 5000000000LL);
  // Leading blanks are skipped and the conversion ends at the first character that does not belong
  // to the number.
  SetV("  -42xyz");
  ASSERT_TRUE(Root().GetChildLong("v", &i));
  EXPECT_EQ(i, -42);
  SetV("2.75");
  ASSERT_TRUE(Root().GetChildFloat("v", &f));
  EXPECT_FLOAT_EQ(f, 2.75f);
  ASSERT_TRUE(Root().GetChildDouble("v", &d));
  EXPECT_DOUBLE_EQ(d, 2.75);
  // The return value tells that the node exists, not that its text is a number; unreadable text
  // yields true together with 0.
  SetV("not a number");
  dw = 7;
  ASSERT_TRUE(Root().GetChildDWord("v", &dw));
  EXPECT_EQ(dw, 0u);
  // Out of the 64-bit range and NaN are defined, not undefined behaviour.
  SetV("1e300");
  ASSERT_TRUE(Root().GetChildDWord("v", &dw));
  EXPECT_EQ(dw, 0u);
  ASSERT_TRUE(Root().GetChildFloat("v", &f));
  EXPECT_TRUE(std::isinf(f));
  // A missing node zeroes the out variable.
  d = 5;
  EXPECT_FALSE(Root().GetChildDouble("none", &d));
  EXPECT_EQ(d, 0.0);
  // A failed text read replaces the caller's pointer with an empty string, not with null.
  const char* text = "x";
  EXPECT_FALSE(Root().GetChildText("none", &text));
  EXPECT_STREQ(text, "");
}

// Doubles are written with up to 17 significant digits, enough to read the same double back, and
// trailing zeros are dropped. Small values switch to an exponent between 0.1 and 0.05, large ones
// between 1e20 and 1e50. The exponent has at least three digits, and the point stays even when no
// fraction is left, as in "-1.e-300". A float is widened first, so 0.1f shows the digits of its
// double value.
TEST(CXMLNodeWrites, NumbersAreFormattedAsTheKindSays) {
  CXMLNode node;
  node.SetName("n");
  struct Case {
    // Lambdas without captures convert to plain function pointers, so one table can hold calls to
    // setters with different argument types.
    CXMLNode* (*write)(CXMLNode&);
    const char* text;
  } cases[] = {
      {[](CXMLNode& n) { return n.SetChildDouble("v", 2.5, false); }, "2.5"},
      {[](CXMLNode& n) { return n.SetChildDouble("v", 100, false); }, "100"},
      {[](CXMLNode& n) { return n.SetChildDouble("v", 0.1, false); }, "0.10000000000000001"},
      {[](CXMLNode& n) { return n.SetChildFloat("v", 0.1f, false); }, "0.10000000149011612"},
      {[](CXMLNode& n) { return n.SetChildDouble("v", 0.05, false); }, "5.0000000000000003e-002"},
      {[](CXMLNode& n) { return n.SetChildDouble("v", -1e-300, false); }, "-1.e-300"},
      {[](CXMLNode& n) { return n.SetChildDouble("v", 1e20, false); }, "100000000000000000000"},
      {[](CXMLNode& n) { return n.SetChildDouble("v", 1e50, false); }, "1.0000000000000001e+050"},
      {[](CXMLNode& n) { return n.SetChildDouble("v", 0, false); }, "0"},
      {[](CXMLNode& n) { return n.SetChildBool("v", 7, false); }, "1"},
      {[](CXMLNode& n) { return n.SetChildBool("v", 0, false); }, "0"},
      {[](CXMLNode& n) { return n.SetChildInt64("v", -5000000000LL, false); }, "-5000000000"},
      {[](CXMLNode& n) { return n.SetChildDWord("v", 4294967295u, false); }, "4294967295"},
      {[](CXMLNode& n) { return n.SetChildInt("v", -7, false); }, "-7"},
      {[](CXMLNode& n) { return n.SetChildLong("v", -8, false); }, "-8"},
      {[](CXMLNode& n) { return n.SetChildByte("v", 255, false); }, "255"},
      {[](CXMLNode& n) { return n.SetChildWord("v", 65535, false); }, "65535"},
      {[](CXMLNode& n) { return n.SetChildText("v", "a<b", false); }, "a&lt;b"},
  };
  // All rows write the path "v", so the first one creates the child and the later ones replace its
  // value; after 18 writes the node still has one child.
  for (const auto& c : cases) {
    CXMLNode* v = c.write(node);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->StoredValue(), c.text);
    EXPECT_EQ(node.FindNode("v"), v) << "the same node is written every time";
  }
  EXPECT_EQ(node.GetChildCount(), 1u);
}

// One path syntax reaches both elements and attributes. An empty path is the node itself and a
// trailing slash is ignored, but a leading or doubled slash makes an empty section, which matches
// nothing.
TEST(CXMLNodePaths, FindNodeWalksNamedChildren) {
  CXMLParser doc;
  ASSERT_TRUE(doc.Create("<r><a id=\"1\"><b>x</b></a><a><c/></a></r>"));
  CXMLNode& r = *doc.GetRootNode();
  CXMLNode* a = r.FindNode("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(r.FindNode(""), &r);
  EXPECT_EQ(r.FindNode("a/"), a);
  EXPECT_EQ(r.FindNode("/a"), nullptr);
  EXPECT_EQ(r.FindNode("a//b"), nullptr);
  EXPECT_STREQ(r.FindNode("a/id")->GetValue(), "1");
  EXPECT_STREQ(r.FindNode("a/b")->GetValue(), "x");
  // The walk takes the first child that matches a section and does not come back to try the second
  // a, although that one has the c.
  EXPECT_EQ(r.FindNode("a/c"), nullptr) << "only the first a is searched";
}

// Paths given to the document begin with the root's name, those given to a node begin below it.
// Neither a shorter name ("ms"), a longer one ("msgx") nor a sibling with the same start ("ab"
// beside "a") may match.
TEST(CXMLNodePaths, SectionsMatchWholeNamesOnly) {
  CXMLParser doc;
  ASSERT_TRUE(doc.Create("<msg><ab>1</ab><a><b>2</b></a></msg>"));
  CXMLNode& r = *doc.GetRootNode();
  struct Case {
    const char* path;
    const char* value;  // null: not found
  } cases[] = {
      {"msg/a/b", "2"},      {"msg/ab", "1"},       {"msg/a/b/", "2"},   {"ms/a/b", nullptr},
      {"msgx/a/b", nullptr}, {"msg/a/bb", nullptr}, {"msg//a", nullptr},
  };
  for (const Case& c : cases) {
    CXMLNode* found = doc.FindNode(c.path);
    if (c.value == nullptr) {
      EXPECT_EQ(found, nullptr) << c.path;
    } else {
      ASSERT_NE(found, nullptr) << c.path;
      EXPECT_STREQ(found->GetValue(), c.value) << c.path;
    }
  }

  // A name set by pointer is looked up as it reads now, not by the length
  // it had when it was set.
  char name[] = "abc";
  CXMLNode* a = r.FindNode("a");
  a->SetNamePtr(name);
  EXPECT_EQ(r.FindNode("abc/b"), a->FindNode("b"));
  // The zero at index 1 cuts "abc" to "a", so the lookup by "abc" fails and the one by "a" works
  // again without another SetNamePtr call.
  name[1] = 0;
  EXPECT_EQ(r.FindNode("abc/b"), nullptr);
  EXPECT_EQ(doc.FindNode("msg/a/b"), a->FindNode("b"));

  // Paths on either side of the tokenizer's window of 512 characters.
  std::string shorter(506, 'n'), longer(507, 'n');
  CXMLParser wide;
  ASSERT_TRUE(wide.Create(
      ("<msg><" + shorter + "><b>2</b></" + shorter + "><" + longer + "><b>3</b></" + longer + "></msg>")
          .c_str()));
  for (const auto& [name, value] : {std::pair{shorter, "2"}, std::pair{longer, "3"}}) {
    // The path is 4 + 506 + 2 = 512 characters long for the shorter name and 513 for the longer,
    // so one fits the window exactly and the other passes it by one.
    std::string path = "msg/" + name + "/b";
    CXMLNode* found = wide.FindNode(path.c_str());
    ASSERT_NE(found, nullptr) << path.size();
    EXPECT_STREQ(found->GetValue(), value);
    EXPECT_EQ(wide.GetRootNode()->FindNode((name + "/b").c_str()), found);
  }
  // The sections before the long one all exist. The 600 characters of the last section raise the
  // error, where an unknown name of ordinary length would just give null.
  std::string longPath = "msg/a/b/" + std::string(600, 'x');
  EXPECT_EQ(Thrown([&] { doc.FindNode(longPath.c_str()); }), kXmlErrorTokenTooLong);
}

// Missing sections are created on the way down and the last node is returned; a second write to
// the same path returns the same node.
TEST(CXMLNodePaths, SetChildTextBuildsAndReusesThePath) {
  CXMLNode root;
  root.SetName("r");
  CXMLNode* b = root.SetChildText("a/b", "x", false);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(RawText(root), "<r><a><b>x</b></a></r>");
  EXPECT_EQ(root.SetChildText("a/b", "y", false), b);
  // Writing skips empty sections, so this path reaches a/b, while FindNode finds nothing for the
  // same kind of path.
  EXPECT_EQ(root.SetChildText("/a//b", "z", false), b);
  EXPECT_STREQ(b->GetValue(), "z");
  // An empty path names no child, so nothing is written and the result is null.
  EXPECT_EQ(root.SetChildText("", "z", false), nullptr);
  EXPECT_EQ(RawText(root), "<r><a><b>z</b></a></r>");
}

// Once an element id stands first under a, a write to the attribute id does not find an attribute
// to reuse and adds another one. Two writes therefore leave two attributes with equal names.
TEST(CXMLNodePaths, AttributeWritesBehindAnElementOfTheSameName) {
  CXMLNode root;
  root.SetName("r");
  root.SetChildText("a/id", "e", false);
  CXMLNode* first = root.SetChildText("a/id", "1", true);
  CXMLNode* second = root.SetChildText("a/id", "2", true);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(root.FindNode("a")->GetAttributeCount(), 2u);
  // Without an element in front, an existing attribute is reused.
  CXMLNode* x = root.SetChildText("x/k", "1", true);
  EXPECT_EQ(root.SetChildText("x/k", "2", true), x);
}

// An attribute can't have children. The typed setters throw whether they are called on the
// attribute or reach it through a path, and the refused writes leave no child behind. AddNode
// reports the same refusal by returning null.
TEST(CXMLNodePaths, WritesBelowAnAttributeThrow) {
  CXMLNode root;
  root.SetName("r");
  CXMLNode* attr = root.SetChildText("id", "1", true);
  ASSERT_NE(attr, nullptr);
  EXPECT_EQ(Thrown([&] { attr->SetChildText("x", "1", false); }), kXmlErrorAttributeChildren);
  EXPECT_EQ(Thrown([&] { attr->SetChildInt("x", 1, false); }), kXmlErrorAttributeChildren);
  EXPECT_EQ(Thrown([&] { attr->SetChildBool("x", 1, true); }), kXmlErrorAttributeChildren);
  EXPECT_EQ(Thrown([&] { root.SetChildText("id/x", "1", false); }), kXmlErrorAttributeChildren);
  EXPECT_EQ(attr->AllChildrenCount(), 0u);
  EXPECT_EQ(attr->AddNode("x", false), nullptr);
  EXPECT_EQ(Thrown([&] { root.FindNode(std::string(600, 'q').c_str()); }), kXmlErrorTokenTooLong);
}

// Attributes and children are counted apart, and comments belong to the children: r has one
// attribute and three children, the comment first.
TEST(CXMLNodeTree, CountsAndNavigation) {
  CXMLParser doc;
  ASSERT_TRUE(doc.Create("<r a=\"1\"><!--c--><x/><y b=\"2\" c=\"3\"/></r>"));
  CXMLNode& r = *doc.GetRootNode();
  EXPECT_EQ(r.GetAttributeCount(), 1u);
  EXPECT_EQ(r.GetChildCount(), 3u) << "comments are counted";
  CXMLNode* first = r.GetFirstChild();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->IsComment());
  EXPECT_TRUE(first->GetNextSibling()->IsName("x"));
  CXMLNode* y = r.FindNode("y");
  EXPECT_EQ(y->GetNextSibling(), nullptr);
  EXPECT_TRUE(y->GetFirstAttribute()->IsName("b"));
  EXPECT_TRUE(y->GetFirstAttribute()->GetNextAttribute()->IsName("c"));
  EXPECT_EQ(y->GetFirstAttribute()->GetNextAttribute()->GetNextAttribute(), nullptr);
  EXPECT_EQ(y->GetParent(), &r);
  // The output pointer is left as it was on failure. AddRef and Release both return 0 here, so
  // callers must not read a lifetime from them.
  void* out = &r;
  EXPECT_EQ(r.QueryInterface(relaycomms::Guid{}, &out), relaycomms::kResultNotImplemented);
  EXPECT_EQ(out, &r);
  EXPECT_EQ(r.AddRef(), 0u);
  EXPECT_EQ(r.Release(), 0u);
  CXMLNode* added = r.AddNode("z", false);
  EXPECT_EQ(r.GetChildCount(), 4u);
  EXPECT_EQ(r.LastInList(), added);
}

// The parser is gone before the copy is read, so the copy has to own its names and values instead
// of pointing into the parser's buffer.
TEST(CXMLNodeTree, CloneIsDeepAndDropsComments) {
  CXMLNode* copy;
  {
    CXMLParser doc;
    ASSERT_TRUE(doc.Create("<a k=\"v\"><!--note--><b>t&amp;u</b></a>"));
    copy = doc.GetRootNode()->Clone();
  }
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetParent(), nullptr);
  EXPECT_EQ(RawText(*copy), "<a k=\"v\"><b>t&amp;u</b></a>");
  EXPECT_STREQ(copy->FindNode("b")->GetValue(), "t&u");
  // Below the top, every copied node hangs under its parent.
  EXPECT_EQ(copy->FindNode("b")->GetParent(), copy);
  EXPECT_EQ(copy->FindNode("k")->GetParent(), copy);
  // The copy has no parent and no document that would release it, so whoever cloned it must call
  // Delete.
  copy->Delete();
}

// Collects debug output: the text of all calls joined together, and how many calls there were.
struct Trace {
  std::string text;
  int calls = 0;
};

// The context is the pointer given to SetDebugOutputCapture along with this function, here the
// test's Trace.
void Capture(const char* text, void* context) {
  auto* t = static_cast<Trace*>(context);
  t->text += text;
  ++t->calls;
}

// Joins the ranks of the children in list order, so "321" describes the order at a glance. Each
// child must have a rank, because the lookup is not checked.
std::string Ranks(CXMLNode& r) {
  std::string out;
  for (CXMLNode* c = r.GetFirstChild(); c; c = c->GetNextSibling()) out += c->FindNode("rank")->GetValue();
  return out;
}

// Neighbours are exchanged until they are in order: 3 1 2 becomes 1 3 2 and then 1 2 3, which is
// two exchanges.
TEST(CXMLNodeSort, ExchangesNeighboursAndTracesEachExchange) {
  CXMLParser doc;
  ASSERT_TRUE(doc.Create("<r><i rank=\"3\"/><i rank=\"1\"/><i rank=\"2\"/></r>"));
  CXMLNode& r = *doc.GetRootNode();
  Trace trace;
  SetDebugOutputCapture(&Capture, &trace);
  EXPECT_TRUE(r.SortChildren("rank", true, true, nullptr, false, 0));
  // The capture is removed before the checks because it points at a local variable that ends with
  // this test.
  SetDebugOutputCapture(nullptr, nullptr);
  EXPECT_EQ(Ranks(r), "123");
  EXPECT_EQ(trace.calls, 10) << "two exchanges of five lines each";
  const std::string first = std::string("Between\n  ") + "   <i rank=\"1\"/>\n" + "  " + "   <i rank=\"3\"/>\n" +
                            "Sorted\n";
  EXPECT_EQ(trace.text.substr(0, first.size()), first);
  // The last exchange moved the former tail of the list, so the list's end must have been brought
  // up to date as well.
  EXPECT_TRUE(r.LastInList()->FindNode("rank")->IsName("rank"));
  EXPECT_STREQ(r.LastInList()->FindNode("rank")->GetValue(), "3");
  // The third argument set to false gives the descending order.
  EXPECT_TRUE(r.SortChildren("rank", true, false, nullptr, false, 0));
  EXPECT_EQ(Ranks(r), "321");
}

TEST(CXMLNodeSort, SecondaryKeyAndShortLists) {
  CXMLParser doc;
  ASSERT_TRUE(doc.Create("<r a=\"x\"><i rank=\"2\" s=\"1\"/><i rank=\"1\" s=\"5\"/></r>"));
  CXMLNode& r = *doc.GetRootNode();
  // By rank alone the pair 2, 1 would be exchanged. The secondary key s, which runs 1, 5, holds it
  // in place, and does so with either value of the flag behind it.
  EXPECT_TRUE(r.SortChildren("rank", true, true, "s", false, 0));
  EXPECT_EQ(Ranks(r), "21");
  EXPECT_TRUE(r.SortChildren("rank", true, true, "s", true, 0));
  EXPECT_EQ(Ranks(r), "21") << "a's secondary key is below b's";
  EXPECT_TRUE(r.SortChildren("s", true, true, "rank", true, 0));
  EXPECT_EQ(Ranks(r), "21");
  // Descending s asks for 5 before 1, and the ranks 2, 1 are out of order as well, so this time
  // the pair is exchanged.
  EXPECT_TRUE(r.SortChildren("s", true, false, "rank", true, 0));
  EXPECT_EQ(Ranks(r), "12");
  // The attribute in front of the exchanged pair stays in the list.
  EXPECT_EQ(r.GetAttributeCount(), 1u);
  EXPECT_TRUE(r.FirstInList()->IsAttribute());
  CXMLParser one;
  ASSERT_TRUE(one.Create("<r k=\"1\"><i/></r>"));
  // The list holds two entries, the attribute and one element, but an attribute is not sorted;
  // with a single child there is no pair and the result is false.
  EXPECT_FALSE(one.GetRootNode()->SortChildren("rank", true, true, nullptr, false, 0));
}

}  // namespace
