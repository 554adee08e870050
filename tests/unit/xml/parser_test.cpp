/*
 * Checks what the parser accepts, the exact error text for what it refuses, and who owns the
 * memory behind a parsed tree. Each Create or CreateFromFragment replaces the document; a failed
 * one leaves it empty, without root or declarations. The error text has a life of its own: it
 * stays until another error overwrites it, so the return value and not the text tells whether a
 * parse worked. The later tests edit, copy and release trees to show that no node depends on
 * memory the caller may change.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "xml/xml_heap.h"
#include "xml_test_util.h"

namespace {

// Lines and columns count from 1, and the position is where parsing stopped. For a text that ends
// too early this lies just behind the last character: two characters give column 3. A tab counts
// as one column, and a carriage return with its line feed as one line break.
TEST(XMLParse, ErrorTextsCarryLineAndColumn) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"<a", "Parse error at Line 1, Column 3: Syntax error: Unexpected character found."},
      {"x", "Parse error at Line 1, Column 1: Unexpected first char found. Expected char '<'."},
      {"<a/><b/>",
       "Parse error at Line 1, Column 5: Only whitespace is allowed after the end of the root element."},
      {"<a b></a>", "Parse error at Line 1, Column 5: Syntax error: Illegal attribute name."},
      {"<a =\"1\"/>", "Parse error at Line 1, Column 4: Syntax error: Empty attribute name."},
      {"< a/>", "Parse error at Line 1, Column 2: Syntax error: Empty node name found."},
      {"<a>\n  <b>\n</a>", "Parse error at Line 3, Column 3: Syntax error: Unexpected character found."},
      {"<a>x<b/>y</a>", "Parse error at Line 1, Column 9: Syntax error: Unexpected character found."},
      {"<!DOCTYPE a><a/>", "Parse error at Line 1, Column 1: Invalid document attribute element format."},
      {"<?xml?><a/>", "Parse error at Line 1, Column 7: Syntax error: Illegal attribute name."},
      {"<a><!-- x</a>", "Parse error at Line 1, Column 9: Syntax error: Unexpected end of document."},
      {"<a b='1'/>", "Parse error at Line 1, Column 5: Syntax error: Unexpected character found."},
      {"<a b=\"1/>", "Parse error at Line 1, Column 10: Syntax error: Unexpected character found."},
      {"<a></ab>", "Parse error at Line 1, Column 7: Syntax error: Unexpected character found."},
      {"<a>\t\r\n\tx", "Parse error at Line 2, Column 2: Syntax error: Unexpected character found."},
      {"<a><!DOCTYPE x></a>",
       "Parse error at Line 1, Column 4: Syntax error: Only comments may start with \"<!\" inside an "
       "element."},
      {"<a><![CDATA[x]]></a>",
       "Parse error at Line 1, Column 4: Syntax error: Only comments may start with \"<!\" inside an "
       "element."},
      {"</a>",
       "Parse error at Line 1, Column 1: Syntax error: End tag found where the root element should "
       "start."},
      {"<?xml version=\"1.0\"?> </a>",
       "Parse error at Line 1, Column 23: Syntax error: End tag found where the root element should "
       "start."},
  };
  for (const auto& c : cases) {
    CXMLParser doc;
    EXPECT_FALSE(doc.Create(c.text)) << c.text;
    EXPECT_STREQ(doc.GetError(), c.error) << c.text;
    EXPECT_TRUE(doc.IsEmpty()) << "the partial tree goes with the buffer: " << c.text;
    EXPECT_EQ(doc.FindNode("a"), nullptr);
    // In the last row a declaration was parsed before the error, so the declarations have to be
    // dropped along with the root.
    EXPECT_EQ(doc.Declarations().AllChildrenCount(), 0u);
  }
}

// A fragment may not contain declarations, nor text behind its elements. Positions refer to the
// caller's text, and the root name given beside it does not shift them. A missing name is refused
// with the same message as missing text.
TEST(XMLParse, FragmentErrors) {
  struct Case {
    const char* text;
    const char* root;
    const char* error;
  } cases[] = {
      {"<a/>tail", "X",
       "Parse error at Line 1, Column 5: Only whitespace is allowed after the end of the root element."},
      {"<?xml version=\"1.0\"?><a/>", "X",
       "Parse error at Line 1, Column 1: Document fragments may not contain document attributes."},
      {"<!--c--><?xml?><a/>", "X",
       "Parse error at Line 1, Column 8: Document fragments may not contain document attributes."},
      {"<a/></b>", "X",
       "Parse error at Line 1, Column 5: Only whitespace is allowed after the end of the root element."},
      {"", "", "CXMLParser::CreateFromFragment - Parameters may not be NULL or empty."},
      {"<a/>", nullptr, "CXMLParser::CreateFromFragment - Parameters may not be NULL or empty."},
      {nullptr, "X", "CXMLParser::CreateFromFragment - Parameters may not be NULL or empty."},
  };
  for (const auto& c : cases) {
    CXMLParser doc;
    EXPECT_FALSE(doc.CreateFromFragment(c.text, c.root)) << (c.text ? c.text : "(null)");
    EXPECT_STREQ(doc.GetError(), c.error);
    EXPECT_TRUE(doc.IsEmpty());
  }
}

TEST(XMLParse, DocumentShapes) {
  CXMLParser doc;
  ASSERT_TRUE(doc.Create("<a b=\"1\"><c>t</c></a>"));
  EXPECT_STREQ(doc.GetRootNode()->GetName(), "a");
  EXPECT_STREQ(doc.GetRootNode()->FindNode("b")->GetValue(), "1");
  EXPECT_STREQ(doc.GetRootNode()->FindNode("c")->GetValue(), "t");
  EXPECT_STREQ(doc.GetError(), "");

  // Blanks around the root are allowed, and the value is trimmed at both ends while the blank
  // inside it stays.
  ASSERT_TRUE(doc.Create("  <a>  x y  </a>  "));
  EXPECT_STREQ(doc.GetRootNode()->GetValue(), "x y");

  // A '>' inside quotes does not end the tag, an empty attribute value is stored as null, and a
  // line break within a value is kept.
  ASSERT_TRUE(doc.Create("<a b=\"x>y\" c=\"\" d=\"l\nm&amp;\"/>"));
  // The root is fetched anew after a parse because each Create replaces the tree, which leaves
  // older node pointers useless.
  CXMLNode* root = doc.GetRootNode();
  EXPECT_STREQ(root->FindNode("b")->GetValue(), "x>y");
  EXPECT_EQ(root->FindNode("c")->StoredValue(), nullptr);
  EXPECT_STREQ(root->FindNode("d")->GetValue(), "l\nm&");

  // The parser stores the text as written; entities are decoded when GetValue is called.
  ASSERT_TRUE(doc.Create("<a>&lt;</a>"));
  EXPECT_STREQ(doc.GetRootNode()->StoredValue(), "&lt;");
  EXPECT_STREQ(doc.GetRootNode()->GetValue(), "<");

  // Attributes with the same name are both kept, in their order. Blank text between children
  // leaves no node, so two elements and a comment make three children.
  ASSERT_TRUE(doc.Create("<a d=\"1\" d=\"2\"><b/>\n<!-- c -->\n<b/></a>"));
  EXPECT_EQ(doc.GetRootNode()->GetAttributeCount(), 2u);
  EXPECT_EQ(doc.GetRootNode()->GetChildCount(), 3u);
  EXPECT_EQ(DocumentText(doc), "<a d=\"1\" d=\"2\"><b/><!-- c --><b/></a>");
}

// Everything in front of the root is collected under the Declarations node, and the parts of a
// declaration are found there like attributes. A comment keeps its outer blanks, while an
// element's text is trimmed.
TEST(XMLParse, DeclarationsAndTopLevelComments) {
  CXMLParser doc;
  ASSERT_TRUE(doc.Create("<?xml version=\"1.0\"?>\n<!-- hi -->\n<a/>"));
  CXMLNode& decl = doc.Declarations();
  ASSERT_EQ(decl.GetChildCount(), 2u);
  CXMLNode* xml = decl.GetFirstChild();
  EXPECT_TRUE(xml->IsDeclaration());
  EXPECT_STREQ(xml->GetName(), "xml");
  EXPECT_STREQ(xml->FindNode("version")->GetValue(), "1.0");
  CXMLNode* comment = xml->GetNextSibling();
  EXPECT_TRUE(comment->IsComment());
  EXPECT_STREQ(comment->GetValue(), " hi ");
  EXPECT_STREQ(doc.GetRootNode()->GetName(), "a");

  // Only declarations: no root, and no error text either.
  CXMLParser only;
  // Fails on purpose to leave a known error text for the comparisons that follow.
  EXPECT_FALSE(only.Create("<a"));
  std::string earlier = only.GetError();
  EXPECT_FALSE(only.Create("<?xml version=\"1.0\"?>"));
  EXPECT_EQ(only.GetError(), earlier);
  EXPECT_TRUE(only.Create("<a/>")) << "success keeps the earlier error text";
  EXPECT_EQ(only.GetError(), earlier);
}

TEST(XMLParse, EmptyInputs) {
  CXMLParser doc;
  EXPECT_FALSE(doc.Create(nullptr));
  EXPECT_STREQ(doc.GetError(), "CXMLParser::Create - XML may not be NULL or empty.");
  EXPECT_FALSE(doc.Create(""));
  EXPECT_STREQ(doc.GetError(), "CXMLParser::Create - XML may not be NULL or empty.");
  // Blanks alone contain no root, so they fail like an empty text.
  EXPECT_FALSE(doc.Create(" \n\t "));
  // An empty fragment is allowed as long as a root name is given, and makes a root without
  // content.
  EXPECT_TRUE(doc.CreateFromFragment("", "X"));
  EXPECT_STREQ(doc.GetRootNode()->GetName(), "X");
  EXPECT_EQ(DocumentText(doc), "<X/>");
}

// With the count at 0 the very first allocation is refused. Both calls fail, and the text checked
// is that of the second because it overwrote the first.
TEST(XMLParse, OutOfMemoryIsReported) {
  CXMLParser doc;
  XmlHeapFailAfter(0);
  EXPECT_FALSE(doc.Create("<a/>"));
  EXPECT_FALSE(doc.CreateFromFragment("<a/>", "X"));
  XmlHeapFailAfter(-1);
  EXPECT_STREQ(doc.GetError(),
               "CXMLParser::CreateFromFragment - Not enough memory available to store XML document.");
}

// Text in front of the first element becomes the root's value, trimmed at its end. Text with no
// element after it is not kept: "hello" alone gives an empty root and still succeeds.
TEST(XMLParse, Fragments) {
  struct Case {
    const char* text;
    const char* value;  // null: no value
    const char* output;
  } cases[] = {
      {"<m id=\"1\"/><m id=\"2\"/>", nullptr, "<X><m id=\"1\"/><m id=\"2\"/></X>"},
      {"hello <a/>", "hello", "<X>hello<a/></X>"},
      {"hello<a/>", "hello", "<X>hello<a/></X>"},
      {"hello", nullptr, "<X/>"},
      {"  <a>1</a>\n<!--n-->\n<b/>  ", nullptr, "<X><a>1</a><!--n--><b/></X>"},
      {"\x01<a/>", "\x01", "<X>\x01<a/></X>"},
  };
  for (const auto& c : cases) {
    CXMLParser doc;
    ASSERT_TRUE(doc.CreateFromFragment(c.text, "X")) << c.text << ": " << doc.GetError();
    if (c.value) {
      EXPECT_STREQ(doc.GetRootNode()->StoredValue(), c.value);
    } else {
      EXPECT_EQ(doc.GetRootNode()->StoredValue(), nullptr) << c.text;
    }
    EXPECT_EQ(DocumentText(doc), c.output);
  }
  CXMLParser doc;
  ASSERT_TRUE(doc.CreateFromFragment("<m/><m/>", "X"));
  // Leaving out the root tag gives back the fragment as it came in, without the name that was
  // wrapped around it.
  EXPECT_EQ(DocumentText(doc, true, false, false), "<m/><m/>");
}

// The root name the caller gives is the document's own, whatever its length
// and whatever becomes of the caller's text, through every entry point, a
// copy and a rename by the host.
TEST(XMLParse, FragmentRootNameIsTheDocumentsOwn) {
  // With their terminators, the names of 15 and 16 characters need 16 and 17 bytes; together with
  // a very short and a long one they cover names on both sides of that step.
  const std::string names[] = {"X", std::string(15, 'r'), std::string(16, 'r'), std::string(300, 'n')};
  for (const std::string& name : names) {
    // Entry 0 parses a copied text, entry 1 hands over a block of its own, and entry 2 takes the
    // path for an empty fragment.
    for (int entry = 0; entry < 3; ++entry) {
      std::string given = name;
      auto* doc = new CXMLParser();
      const char* text = entry == 2 ? "" : "<m n=\"1\"/>";
      if (entry == 1) {
        // The text needs 11 bytes with its terminator, so 16 are enough. The block comes from the
        // XML heap because the document takes it over; the test does not free it.
        auto* block = static_cast<char*>(XmlHeapAlloc(16));
        std::memcpy(block, text, std::strlen(text) + 1);
        ASSERT_TRUE(doc->AdoptFragment(block, 0, std::strlen(text), given.c_str()));
      } else {
        ASSERT_TRUE(doc->CreateFromFragment(text, given.c_str()));
      }
      // Overwrites the caller's name in place, so a root that merely pointed at it would now read
      // as question marks.
      given.assign(given.size(), '?');
      EXPECT_STREQ(doc->GetRootNode()->GetName(), name.c_str()) << name.size() << " " << entry;
      CXMLParser* copy = doc->Clone();
      ASSERT_NE(copy, nullptr);
      // The source goes before the copy's name is read, which shows that the copy does not share
      // it.
      delete doc;
      EXPECT_STREQ(copy->GetRootNode()->GetName(), name.c_str());
      copy->GetRootNode()->SetName("renamed");
      EXPECT_STREQ(copy->GetRootNode()->GetName(), "renamed");
      delete copy;
    }
  }
}

// The byte 1 has no special meaning to the parser. A document refuses it because it is not a '<',
// while a fragment takes it as leading text.
TEST(XMLParse, FirstByteMarkIsAnOrdinaryCharacter) {
  CXMLParser doc;
  EXPECT_FALSE(doc.Create("\x01<a/>"));
  EXPECT_STREQ(doc.GetError(),
               "Parse error at Line 1, Column 1: Unexpected first char found. Expected char '<'.");
}

TEST(XMLParse, NestingIsBounded) {
  // Builds the given number of elements, each inside the one before, by writing all start tags and
  // then all end tags.
  auto nested = [](std::uint32_t depth) {
    std::string s;
    for (std::uint32_t i = 0; i < depth; ++i) s += "<e>";
    for (std::uint32_t i = 0; i < depth; ++i) s += "</e>";
    return s;
  };
  CXMLParser doc;
  EXPECT_TRUE(doc.Create(nested(CXMLParser::kMaxNestingDepth).c_str()));
  // The root that wraps a fragment does not count towards the bound, so the full depth is still
  // available below it.
  EXPECT_TRUE(doc.CreateFromFragment(nested(CXMLParser::kMaxNestingDepth).c_str(), "X"));
  EXPECT_FALSE(doc.Create(nested(CXMLParser::kMaxNestingDepth + 1).c_str()));
  // The message is searched for instead of compared because its position depends on the bound.
  EXPECT_NE(std::string(doc.GetError()).find("Elements nested too deeply."), std::string::npos);
  // Far beyond the bound the parser must still return an error; descending 100000 levels could
  // exhaust the stack.
  EXPECT_FALSE(doc.Create(nested(100000).c_str()));
  // Long flat runs of comments and attributes cost no stack.
  std::string flat = "<a";
  for (int i = 0; i < 50000; ++i) flat += " k=\"v\"";
  flat += ">";
  for (int i = 0; i < 50000; ++i) flat += "<!--c-->";
  flat += "</a>";
  ASSERT_TRUE(doc.Create(flat.c_str()));
  EXPECT_EQ(doc.GetRootNode()->GetAttributeCount(), 50000u);
  EXPECT_EQ(doc.GetRootNode()->GetChildCount(), 50000u);
}

// The nodes point into a copy that the document made, so overwriting the caller's string after
// Create changes nothing in the tree.
TEST(XMLParse, ParsedTreeBorrowsFromTheBuffer) {
  std::string text = "<a b=\"1\">v</a>";
  CXMLParser doc;
  ASSERT_TRUE(doc.Create(text.c_str()));
  text.assign(text.size(), '#');
  EXPECT_STREQ(doc.GetRootNode()->GetName(), "a");
  EXPECT_STREQ(doc.GetRootNode()->GetValue(), "v");
  // A second parse replaces the document.
  ASSERT_TRUE(doc.Create("<z/>"));
  EXPECT_EQ(doc.FindNode("a"), nullptr);
  EXPECT_EQ(DocumentText(doc), "<z/>");
}

}  // namespace

namespace {

// The host edits a parsed tree in every way that gives its nodes memory of
// their own; releasing the document must free all of it exactly once (the
// sanitizer build checks for leaks and double frees).
TEST(XMLParse, EditedTreesAreReleasedWhole) {
  std::string big = "<r>";
  // Enough nodes for the large-block path as well as the small one.
  for (int i = 0; i < 60000; ++i) big += "<i k=\"" + std::to_string(i) + "\">v</i>";
  big += "</r>";
  for (const std::string& text : {std::string("<r><i k=\"1\">v</i><i k=\"2\"/></r>"), big}) {
    CXMLParser doc;
    ASSERT_TRUE(doc.Create(text.c_str()));
    CXMLNode* root = doc.GetRootNode();
    int n = 0;
    // The steps 3, 5, 7 and 11 overlap in changing ways, so nodes go through different mixes of
    // edits. Node 0 gets all of them, node 15 a new value and a new name, node 1 just the new
    // attribute value.
    for (CXMLNode* c = root->GetFirstChild(); c; c = c->GetNextSibling(), ++n) {
      // Reading first makes the node hold a text for its reader before the edits below replace the
      // value it came from.
      c->GetValue();
      if (n % 3 == 0) c->SetValue("new & value");
      if (n % 5 == 0) c->SetName("renamed");
      if (n % 7 == 0) c->AddNode("added", false)->SetValue("x");
      if (n % 11 == 0) c->SetChildText("deep/er", "y", false);
      // Each item was parsed with a k, so the result is used unchecked; the children added above
      // do not hide it.
      c->FindNode("k")->SetValue("z");
      c->Delete();  // a node inside a tree stays where it is
    }
    root->AddNode("tail", true);
    CXMLNode* copy = root->Clone();
    ASSERT_NE(copy, nullptr);
    // The two texts can be equal because the tree has no comments, which Clone would leave out.
    EXPECT_EQ(RawText(*copy), RawText(*root));
    // The copy hangs under no parent, so here Delete does release it, unlike the calls inside the
    // loop.
    copy->Delete();
    // The new parse releases the edited tree while the parser lives on; the tree parsed here goes
    // with the parser at the end of the round.
    ASSERT_TRUE(doc.Create("<again/>"));
    EXPECT_EQ(DocumentText(doc), "<again/>");
  }
}

}  // namespace
