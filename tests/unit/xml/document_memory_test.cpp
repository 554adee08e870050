// How documents hold their memory: the entry points that take a length or a
// block, Clone's one-walk copy, and the per-thread cache of node blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "xml/xml_block_cache.h"
#include "xml/xml_heap.h"
#include "xml_test_util.h"

namespace {

// A block from the module's heap holding `text` behind `offset` bytes of
// something else, terminated, as the packet socket hands an expanded packet.
void* BlockWith(const std::string& text, std::size_t offset) {
  auto* block = static_cast<char*>(XmlHeapAlloc(offset + text.size() + 1));
  std::memset(block, 'H', offset);
  std::memcpy(block + offset, text.c_str(), text.size() + 1);
  return block;
}

// Every entry point of a fragment gives the same result, error texts with
// their line and column included.
TEST(DocumentEntries, LengthAndAdoptedBlockParseAsTheText) {
  const char* texts[] = {
      "<m id=\"1\"/><m id=\"2\"/>",
      "hello <a b=\"x>y\"><c>t</c></a>",
      "<a/>tail",
      "<a>\n  <b>\n</a>",
      "<?xml version=\"1.0\"?><a/>",
      "<a><!-- x</a>",
      "  ",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    CXMLParser reference;
    bool expected = reference.CreateFromFragment(text, "X");

    // The length bounds the text: what follows it is never read.
    std::string padded = std::string(text) + "<junk/>";
    CXMLParser counted;
    EXPECT_EQ(counted.CreateFromFragment(padded.data(), std::strlen(text), "X"), expected);
    EXPECT_STREQ(counted.GetError(), reference.GetError());
    EXPECT_EQ(DocumentText(counted), DocumentText(reference));

    CXMLParser adopted;
    EXPECT_EQ(adopted.AdoptFragment(BlockWith(text, 8), 8, std::strlen(text), "X"), expected);
    EXPECT_STREQ(adopted.GetError(), reference.GetError());
    EXPECT_EQ(DocumentText(adopted), DocumentText(reference));
    if (expected) {
      // Both stay readable after a later document replaced the reference.
      std::string before = DocumentText(reference);
      reference.Create("<z/>");
      EXPECT_EQ(DocumentText(adopted), before);
      EXPECT_EQ(DocumentText(counted), before);
    }
  }
}

TEST(DocumentEntries, AdoptedBlockIsTakenAlsoWhenRefused) {
  CXMLParser doc;
  // The sanitizer build reports the block if either refusal kept it.
  EXPECT_FALSE(doc.AdoptFragment(BlockWith("<a/>", 0), 0, 4, ""));
  EXPECT_STREQ(doc.GetError(), "CXMLParser::CreateFromFragment - Parameters may not be NULL or empty.");
  EXPECT_FALSE(doc.AdoptFragment(nullptr, 0, 0, "X"));
  EXPECT_TRUE(doc.AdoptFragment(BlockWith("", 4), 4, 0, "X"));
  EXPECT_EQ(DocumentText(doc), "<X/>");
  EXPECT_TRUE(doc.CreateFromFragment("", 0, "X"));
  EXPECT_EQ(DocumentText(doc), "<X/>");
}

// Walks two trees side by side: same shape, names, stored values, marks,
// depths and recorded lengths (as the size estimate sees them), and in both
// every node's parent is the node it hangs under.
void ExpectSameTree(CXMLNode* a, CXMLNode* b) {
  ASSERT_EQ(a->HasName(), b->HasName());
  if (a->HasName()) {
    EXPECT_STREQ(a->GetName(), b->GetName());
  }
  EXPECT_EQ(a->StoredValue() == nullptr, b->StoredValue() == nullptr);
  if (a->StoredValue() && b->StoredValue()) {
    EXPECT_STREQ(a->StoredValue(), b->StoredValue());
  }
  EXPECT_EQ(a->IsAttribute(), b->IsAttribute());
  EXPECT_EQ(a->IsDeclaration(), b->IsDeclaration());
  EXPECT_EQ(a->IsComment(), b->IsComment());
  EXPECT_EQ(a->Depth(), b->Depth());
  EXPECT_EQ(a->EstimateRawSize(), b->EstimateRawSize());
  EXPECT_EQ(a->GetAttributeCount(), b->GetAttributeCount());
  EXPECT_EQ(a->GetChildCount(), b->GetChildCount());
  ASSERT_EQ(a->AllChildrenCount(), b->AllChildrenCount());
  CXMLNode* y = b->FirstInList();
  for (CXMLNode* x = a->FirstInList(); x; x = x->NextInList(), y = y->NextInList()) {
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(x->GetParent(), a);
    EXPECT_EQ(y->GetParent(), b);
    ExpectSameTree(x, y);
  }
  EXPECT_EQ(y, nullptr);
}

// Elements with an attribute and a text each, under one element.
std::string Rows(int count) {
  std::string text = "<s>";
  for (int i = 0; i < count; ++i) text += "<i k=\"" + std::to_string(i) + "\">v</i>";
  return text + "</s>";
}

// Documents whose nodes hold their texts in every way there is: borrowed
// from the parse, owned after an edit, set by the host on an empty object,
// a value too long for a node block, comments, heap children of parsed
// nodes, nesting deeper than the copy's first stack, and enough nodes for
// two 2 MB units (whose nodes point to one another and to a parent in a
// node block).
std::vector<std::unique_ptr<CXMLParser>> Documents() {
  std::vector<std::unique_ptr<CXMLParser>> docs;
  auto add = [&](const std::string& text) {
    docs.push_back(std::make_unique<CXMLParser>());
    EXPECT_TRUE(docs.back()->Create(text.c_str())) << text;
    return docs.back().get();
  };
  add("<a b=\"1\" c=\"\"><d>t&amp;u</d><!-- note --><e/></a>");
  CXMLParser* plain = add("<?xml version=\"1.0\"?><p a=\"1\" b=\"\"><q>t</q><q/></p>");
  docs.push_back(std::unique_ptr<CXMLParser>(plain->Clone()));
  docs.push_back(std::unique_ptr<CXMLParser>(docs.back()->Clone()));
  docs.push_back(std::make_unique<CXMLParser>());
  EXPECT_TRUE(docs.back()->CreateFromFragment("hello <m id=\"1\"/><m id=\"2\">v</m>", "X"));
  std::string blocks = "<r>";
  for (int i = 0; i < 3000; ++i) blocks += "<i k=\"" + std::to_string(i) + "\">v</i>";
  add(blocks + "</r>");
  CXMLParser* edited = add("<msg><item id=\"4\">x</item><item id=\"5\"/></msg>");
  edited->GetRootNode()->GetFirstChild()->SetValue("new <value>");
  edited->GetRootNode()->GetFirstChild()->SetName("renamed");
  edited->GetRootNode()->GetFirstChild()->AddNode("added", false)->SetValue("y");
  edited->SetText("msg/item/extra", "z", true);
  edited->GetRootNode()->GetFirstChild()->GetValue();

  docs.push_back(std::make_unique<CXMLParser>());
  CXMLParser* built = docs.back().get();
  built->SetText("root/x/y", "built", false);
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "n/";
  built->SetText(("root/" + deep + "leaf").c_str(), "bottom", false);

  add("<big>" + std::string(100000, 'v') + "</big>");
  add("<r>" + Rows(40000) + "</r>");
  return docs;
}

TEST(DocumentClone, MatchesTheNodeCopyAndKeepsParents) {
  for (auto& doc : Documents()) {
    CXMLParser* copy = doc->Clone();
    ASSERT_NE(copy, nullptr);
    CXMLNode* reference = doc->GetRootNode()->Clone();
    ASSERT_NE(reference, nullptr);
    // Comments become unnamed nodes that write nothing, in both copies.
    std::string text = RawText(*reference);
    // The source goes first, and its blocks and units are written over by
    // the next document: the copy holds nothing of it.
    doc.reset();
    CXMLParser scribble;
    std::string junk = "<j>";
    for (int i = 0; i < 40000; ++i) junk += "<x y=\"#\">#</x>";
    ASSERT_TRUE(scribble.Create((junk + "</j>").c_str()));
    ExpectSameTree(reference, copy->GetRootNode());
    EXPECT_EQ(RawText(*copy->GetRootNode()), text);
    EXPECT_EQ(copy->Declarations().AllChildrenCount(), 0u);
    // The copy's nodes take edits like any other.
    copy->GetRootNode()->SetValue("edited & changed");
    copy->SetText((std::string(copy->GetRootNode()->GetName()) + "/new").c_str(), "n", true);
    EXPECT_STREQ(copy->GetRootNode()->GetValue(), "edited & changed");
    reference->Delete();
    delete copy;
  }
}

// A big text is held once however many copies there are, and stays for the
// copies released on other threads while the source is parsed over.
TEST(DocumentClone, CopiesShareABigTextUntilTheLastGoes) {
  const std::string value(100000, 'v');
  CXMLParser doc;
  ASSERT_TRUE(doc.Create(("<big a=\"1\">" + value + "</big>").c_str()));
  std::vector<CXMLParser*> copies;
  for (int i = 0; i < 4; ++i) copies.push_back(doc.Clone());
  for (CXMLParser* copy : copies) {
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetRootNode()->StoredValue(), doc.GetRootNode()->StoredValue());
  }
  std::vector<std::thread> readers;
  for (CXMLParser* copy : copies) {
    readers.emplace_back([copy, &value] {
      EXPECT_EQ(copy->GetRootNode()->GetValue(), value);
      EXPECT_STREQ(copy->GetRootNode()->GetFirstAttribute()->GetValue(), "1");
      delete copy;
    });
  }
  ASSERT_TRUE(doc.Create("<z/>"));
  for (std::thread& reader : readers) reader.join();
}

// A copy that runs out of memory half way is refused whole: never a partial
// document, and nothing of it is left behind (the sanitizer build checks
// the heap; a unit that stayed with the refused copy would be missing from
// the thread's cache). Every allocation the copy makes is refused in turn,
// on the walk (a node that owns its value), the block copy, and the block
// copy of a document in units.
TEST(DocumentClone, OutOfMemoryGivesNoCopy) {
  std::thread worker([] {
    for (bool edit : {true, false}) {
      for (int rows : {3000, 40000}) {
        CXMLParser doc;
        ASSERT_TRUE(doc.Create(("<r>" + Rows(rows) + "</r>").c_str()));
        if (edit) doc.GetRootNode()->GetFirstChild()->SetValue("owned");
        std::string expected = RawText(*doc.GetRootNode());
        // One copy first, so the units the refused ones take come from the
        // thread's cache and are seen to go back.
        delete doc.Clone();
        int refused = 0;
        for (long allowed = 0;; ++allowed) {
          std::size_t units = XmlUnitsCachedOnThisThread();
          XmlHeapFailAfter(allowed);
          CXMLParser* copy = doc.Clone();
          XmlHeapFailAfter(-1);
          if (copy) {
            EXPECT_EQ(RawText(*copy->GetRootNode()), expected) << allowed;
            delete copy;
            break;
          }
          ++refused;
          EXPECT_EQ(XmlUnitsCachedOnThisThread(), units) << rows << " rows, " << allowed;
        }
        EXPECT_GT(refused, 0) << rows << " rows";
      }
    }
  });
  worker.join();
}

std::string Message(int i) {
  std::string text = "<m n=\"" + std::to_string(i) + "\">";
  for (int j = 0; j < i % 700; ++j) text += "<r a=\"1\" b=\"2\"/>";
  return text + "</m>";
}

// Released blocks stay with the thread up to its caps (per size, and in
// bytes), the rest goes to the shared depot up to its caps, and neither
// grows beyond them however many documents of whatever size come and go.
TEST(NodeBlockCache, StaysWithinItsCaps) {
  std::thread worker([] {
    std::vector<std::unique_ptr<CXMLParser>> held;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 300; ++i) {
        held.push_back(std::make_unique<CXMLParser>());
        ASSERT_TRUE(held.back()->Create(Message(i).c_str()));
      }
      held.clear();
      for (unsigned shift = kXmlBlockMinShift; shift <= kXmlBlockMaxShift; ++shift) {
        EXPECT_LE(XmlBlocksCachedOnThisThread(shift), XmlBlocksPerThread(shift)) << shift;
        EXPECT_LE(XmlBlocksInDepot(shift), kXmlBlocksShared) << shift;
      }
      EXPECT_GT(XmlBlockBytesCachedOnThisThread(), kXmlBlockBytesPerThread / 2);
      EXPECT_LE(XmlBlockBytesCachedOnThisThread(), kXmlBlockBytesPerThread);
      EXPECT_LE(XmlBlockBytesInDepot(), kXmlBlockBytesShared);
    }
    // A document's blocks come back from the cache before the heap is asked.
    std::size_t before = XmlBlockBytesCachedOnThisThread();
    {
      CXMLParser doc;
      ASSERT_TRUE(doc.Create(Message(600).c_str()));
      EXPECT_LT(XmlBlockBytesCachedOnThisThread(), before);
    }
    EXPECT_EQ(XmlBlockBytesCachedOnThisThread(), before);
  });
  worker.join();
}

// The blocks of a few hundred small messages released at once stay with the
// thread, and the next few hundred are parsed into them without the heap.
TEST(NodeBlockCache, KeepsTheBlocksOfAReadfulOfSmallMessages) {
  std::thread worker([] {
    constexpr std::size_t kMessages = 200;
    std::vector<std::unique_ptr<CXMLParser>> held;
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < kMessages; ++i) {
        held.push_back(std::make_unique<CXMLParser>());
        ASSERT_TRUE(held.back()->Create("<m n=\"1\">small message</m>"));
      }
      EXPECT_EQ(XmlBlocksCachedOnThisThread(kXmlBlockMinShift), 0u);
      held.clear();
      EXPECT_EQ(XmlBlocksCachedOnThisThread(kXmlBlockMinShift), kMessages);
    }
  });
  worker.join();
}

// A message holds memory in proportion to its text: a small one takes one
// small block, whether parsed from a copy or adopted, and only a big one
// grows into the biggest blocks. Measured on a fresh thread, whose cache
// starts empty, by what the released documents leave in it.
TEST(NodeBlockCache, SmallMessagesTakeSmallBlocks) {
  struct Case {
    std::string text;
    bool adopt;
    std::size_t minBytes, maxBytes;  // of node memory the document held
  };
  std::string big = "<m>";
  for (int i = 0; i < 2000; ++i) big += "<r a=\"1\" b=\"2\"/>";
  big += "</m>";
  const Case cases[] = {
      {"<m a=\"1\"><b>text</b></m>", false, 1024, 1024},
      {"<m a=\"1\"><b>text</b></m>", true, 1024, 1024},
      {Message(40), false, 8192, 32768},
      {std::string(3000, ' ') + "<m>" + std::string(3000, 't') + "</m>", false, 8192, 8192},
      {big, false, 6 * kXmlBlockBytes, 12 * kXmlBlockBytes},
  };
  for (const Case& c : cases) {
    std::thread worker([&c] {
      {
        CXMLParser doc;
        if (c.adopt) {
          ASSERT_TRUE(doc.AdoptFragment(BlockWith(c.text, 8), 8, c.text.size(), "X"));
        } else {
          ASSERT_TRUE(doc.Create(c.text.c_str()));
        }
        EXPECT_EQ(XmlBlockBytesCachedOnThisThread(), 0u);
      }
      std::size_t held = XmlBlockBytesCachedOnThisThread();
      EXPECT_GE(held, c.minBytes) << c.text.substr(0, 40);
      EXPECT_LE(held, c.maxBytes) << c.text.substr(0, 40);
    });
    worker.join();
  }
}

// Documents made on one thread and released on another (the socket thread
// parses, the comms thread drops the message) feed the depot, where the
// first thread finds its blocks again once its own cache is empty. A thread
// that ends frees its cache: the sanitizer build reports the blocks of the
// threads below as leaks otherwise.
TEST(NodeBlockCache, BlocksTravelBetweenThreadsThroughTheDepot) {
  std::vector<std::unique_ptr<CXMLParser>> made;
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) {
      made.push_back(std::make_unique<CXMLParser>());
      ASSERT_TRUE(made.back()->Create(Message(650).c_str()));
    }
  });
  producer.join();
  std::thread consumer([&] {
    made.clear();
    EXPECT_EQ(XmlBlocksCachedOnThisThread(), kXmlBlocksPerThread);
  });
  consumer.join();
  std::size_t depot = XmlBlocksInDepot();
  ASSERT_GT(depot, 0u);
  std::thread taker([&] {
    CXMLParser doc;
    ASSERT_TRUE(doc.Create(Message(650).c_str()));
    EXPECT_LT(XmlBlocksInDepot(), depot);
  });
  taker.join();
}

// A big text's buffer is kept for the thread's next big text, one at a time
// and up to its cap; the thread's end frees it (the sanitizer build reports
// it otherwise).
TEST(NodeBlockCache, SpareTextBufferIsReusedWithinItsCap) {
  std::thread worker([] {
    std::size_t capacity = 0;
    void* first = XmlTextTake(100000, &capacity);
    ASSERT_NE(first, nullptr);
    EXPECT_GE(capacity, 100000u);
    XmlTextGive(first, capacity);
    std::size_t again = 0;
    EXPECT_EQ(XmlTextTake(50000, &again), first);
    EXPECT_EQ(again, capacity);
    XmlTextGive(first, again);
    // Beyond the cap a buffer goes back to the heap, and the spare stays.
    std::size_t hugeCapacity = 0;
    void* huge = XmlTextTake(kXmlSpareTextMax + 1, &hugeCapacity);
    ASSERT_NE(huge, nullptr);
    XmlTextGive(huge, hugeCapacity);
    EXPECT_EQ(XmlTextTake(100, &again), first);
    XmlTextGive(first, again);
    // Documents use it: two big texts one after the other share one buffer.
    std::string big = "<a>" + std::string(200000, 't') + "</a>";
    CXMLParser doc;
    ASSERT_TRUE(doc.Create(big.c_str()));
    ASSERT_TRUE(doc.Create(big.c_str()));
    EXPECT_EQ(std::strlen(doc.GetRootNode()->GetValue()), 200000u);
  });
  worker.join();
}

// A long text is measured while it is copied, into the thread's spare long
// text when it has one: the copy must stop at the terminator wherever it
// lies (in a block of 16, a line of 64, or behind them), whatever the
// alignment of the caller's text, and a text longer than the spare must
// still be copied whole.
TEST(NodeBlockCache, LongTextsAreCopiedWholeIntoTheSpare) {
  std::thread worker([] {
    auto documentOf = [](std::size_t valueLength) {
      std::string text = "<a>";
      for (std::size_t i = 0; i < valueLength; ++i) text += static_cast<char>('a' + i * 7 % 26);
      return text + "</a>";
    };
    auto parsesWhole = [](const std::string& text, std::size_t offset) {
      std::string shifted = std::string(offset, '<') + text;
      CXMLParser doc;
      bool ok = doc.Create(shifted.c_str() + offset);
      EXPECT_TRUE(ok) << text.size() << " at " << offset << ": " << doc.GetError();
      if (!ok) return;
      EXPECT_EQ(doc.GetRootNode()->GetValue(), text.substr(3, text.size() - 7))
          << text.size() << " at " << offset;
      EXPECT_EQ(shifted.substr(offset), text);
    };
    // Around the longest text a node block holds, and on through a line.
    for (std::size_t length : {CXMLNodePool::kMaxBytes - 8, CXMLNodePool::kMaxBytes - 7,
                               CXMLNodePool::kMaxBytes - 6, CXMLNodePool::kMaxBytes + 100})
      for (std::size_t offset = 0; offset < 64; offset += 5) parsesWhole(documentOf(length), offset);
    EXPECT_EQ(XmlLongTextSpare(), 0u);
    // Growing, then shorter again: the first maps the spare, the second
    // outgrows it, the rest fit what is kept.
    const std::size_t mb = std::size_t{1} << 20;
    for (std::size_t length : {3 * mb, 5 * mb, 5 * mb + 1, 2 * mb + 17})
      for (std::size_t offset : {0, 1, 15, 16, 33, 63}) parsesWhole(documentOf(length + offset), offset);
    EXPECT_GE(XmlLongTextSpare(), 5 * mb);
    // Every long text taking the spare, its terminator at each place in a line.
    std::string base = documentOf(3 * mb);
    for (std::size_t extra = 0; extra < 64; ++extra)
      parsesWhole(base.substr(0, 3) + base.substr(3, extra) + base.substr(3), 0);
    // Refused memory is a failed Create, and the next one succeeds.
    CXMLParser doc;
    XmlHeapFailAfter(0);
    EXPECT_FALSE(doc.Create(base.c_str()));
    XmlHeapFailAfter(-1);
    EXPECT_STREQ(doc.GetError(), "CXMLParser::Create - Not enough memory available to store XML document.");
    parsesWhole(base, 0);
  });
  worker.join();
}

// A big document's 2 MB units stay mapped on the thread that released it
// and serve its next big document, which reads right out of memory the
// last one wrote; the cache holds no more than its cap.
TEST(NodeBlockCache, BigDocumentUnitsAreKeptForTheNext) {
  std::thread worker([] {
    auto big = [](const char* row) {
      std::string text = "<m>";
      for (int i = 0; i < 60000; ++i) text += std::string("<") + row + " a=\"" + std::to_string(i) + "\"/>";
      return text + "</m>";
    };
    std::size_t kept;
    {
      CXMLParser doc;
      ASSERT_TRUE(doc.Create(big("first").c_str()));
    }
    kept = XmlUnitsCachedOnThisThread();
    EXPECT_GE(kept, 2u);
    {
      CXMLParser doc;
      ASSERT_TRUE(doc.Create(big("second").c_str()));
      EXPECT_EQ(XmlUnitsCachedOnThisThread(), 0u);
      CXMLNode* last = doc.GetRootNode()->GetFirstChild();
      for (CXMLNode* c = last; c; c = c->GetNextSibling()) last = c;
      ASSERT_NE(last, nullptr);
      EXPECT_STREQ(last->GetName(), "second");
      EXPECT_STREQ(last->GetFirstAttribute()->GetValue(), "59999");
      EXPECT_EQ(doc.GetRootNode()->GetChildCount(), 60000u);
    }
    EXPECT_EQ(XmlUnitsCachedOnThisThread(), kept);
    std::vector<void*> units;
    for (std::size_t i = 0; i < kXmlUnitsPerThread + 2; ++i) units.push_back(XmlUnitTake());
    for (void* unit : units) XmlUnitGive(unit);
    EXPECT_EQ(XmlUnitsCachedOnThisThread(), kXmlUnitsPerThread);
  });
  worker.join();
}

}  // namespace
