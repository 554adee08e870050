// A host that calls the interfaces wrongly: null texts, messages and
// descriptors, indices out of range, texts longer than the buffers that keep
// them. Each call is refused with a log line and leaves the object as it was;
// the sanitizer builds catch any stray read or write on the way.
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comms_fixture.h"
#include "relaycomms/exports.h"
#include "xml/CXMLNode.h"

namespace {

// Each test here holds its bad calls as data, with the log line or result each must give, and runs
// them through one loop or a short sequence. The log is captured by a sink, and a call passes only
// if its refusal text turns up there and the state read back afterwards is as expected. The comms
// object tests then step the pump, because a wrongly accepted message would show only on delivery.
// The null text cases have no fixed expected value: the same operation runs with null and with ""
// on two equal documents, and the results must match.
struct Refusal {
  const char* name;
  std::function<void(CIRelayObject&)> call;
  std::string line;  // the log line it must write
};

TEST_F(CommsTest, WrongCallsToTheCommsObjectAreRefusedWithALogLine) {
  // One character over the 255 the object accepts for a host, token or path. The rows capture it
  // by reference, so it has to outlive the loop that calls them.
  const std::string longText(256, 'a');
  const std::vector<Refusal> cases = {
      {"null host", [](CIRelayObject& o) { o.Connect(nullptr, 7443); },
       "CIRelayObject::Connect refused: no host name\n"},
      {"long host", [&](CIRelayObject& o) { o.Connect(longText.c_str(), 7443); },
       "CIRelayObject::Connect refused: host name longer than 255 characters\n"},
      {"random port, null host", [](CIRelayObject& o) { o.ConnectRandomPort(nullptr, 7000, 7100); },
       "CIRelayObject::Connect refused: no host name\n"},
      {"random port, empty range", [](CIRelayObject& o) { o.ConnectRandomPort("localhost", 7100, 7000); },
       "CIRelayObject::ConnectRandomPort refused: range 7100 to 7000 is empty\n"},
      {"null token", [](CIRelayObject& o) { o.AddSubstitution(nullptr, "a/b"); },
       "CIRelayObject::AddSubstitution refused: missing token or path\n"},
      {"null path", [](CIRelayObject& o) { o.AddSubstitution("%T%", nullptr); },
       "CIRelayObject::AddSubstitution refused: missing token or path\n"},
      {"long token", [&](CIRelayObject& o) { o.AddSubstitution(longText.c_str(), "a/b"); },
       "CIRelayObject::AddSubstitution refused: token or path longer than 255 characters\n"},
      {"long path", [&](CIRelayObject& o) { o.AddSubstitution("%T%", longText.c_str()); },
       "CIRelayObject::AddSubstitution refused: token or path longer than 255 characters\n"},
      {"null substitution text", [](CIRelayObject& o) { o.ApplySubstitutions(nullptr); },
       "CIRelayObject::ApplySubstitutions refused: no text\n"},
      {"null message to send", [](CIRelayObject& o) { o.SendXML(3, nullptr, 1); },
       "CIRelayObject::SendXML refused: no message\n"},
      {"null message to post", [](CIRelayObject& o) { o.PostLocalMessage(3, nullptr); },
       "CIRelayObject::PostLocalMessage refused: no message\n"},
      {"null descriptor", [](CIRelayObject& o) { o.SetFilter(0, nullptr); },
       "CIRelayObject::SetFilter refused: no descriptor\n"},
      {"take queue, null descriptor", [](CIRelayObject& o) { o.SetFilterAndTakeQueue(0, nullptr); },
       "CIRelayObject::SetFilterAndTakeQueue refused: no descriptor\n"},
      {"process filter INT_MIN", [](CIRelayObject& o) { o.ProcessFilter(INT_MIN); },
       "CIRelayObject::ProcessFilter refused: filter index -2147483648 is outside 0 to 19\n"},
      {"clear filter INT_MAX", [](CIRelayObject& o) { o.ClearFilter(INT_MAX); },
       "CIRelayObject::ClearFilter refused: filter index 2147483647 is outside 0 to 19\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink for each row keeps the count below exact: two rows expect the same "no host
    // name" line, and a shared sink would hold it twice by the second.
    CapturingSink lines;
    SetLogSink(&lines);
    RecordingNotify host;
    // Declared after the host, so it is destroyed first and never holds a pointer to a notify
    // object that is gone.
    CIRelayObject o;
    o.SetNotify(&host);
    c.call(o);
    // Exactly one line, from the method named in the text. A random-port call with a null host
    // must therefore log Connect's refusal and no second copy of it.
    EXPECT_EQ(lines.Count(c.line), 1u);
    // Nothing was requested or queued: the object stays idle and a few pump
    // steps hand the host nothing.
    EXPECT_EQ(o.GetState(), kStateIdle);
    // A posted message needs one step to leave the inbound ring and another to be delivered, so
    // three steps are enough to expose one that was queued.
    for (int step = 0; step < 3; ++step) o.OnTick2();
    EXPECT_TRUE(host.Events().empty());
    // The fixture's sink goes back before this row's own sink leaves scope. The object's
    // destructor runs after this line, so whatever it logs needs a sink that still exists.
    SetLogSink(&sink);
  }
}

TEST_F(CommsTest, ARefusedFilterLeavesTheRecordThatWasThere) {
  RecordingNotify host, other;
  CIRelayObject o;
  // Slot 0 starts with a filter that takes id 5 for host. The checks at the end depend on this
  // record surviving both refused calls.
  FilterDescriptor kept = MakeFilter(false, {5}, &host);
  o.SetFilter(0, &kept);
  FilterDescriptor oversized = MakeFilter(true, {}, &other);
  // The size field is the only thing wrong with this descriptor: one byte more than the structure.
  // Were it accepted, slot 0 would report to other and no longer to host.
  oversized.nSize = sizeof(FilterDescriptor) + 1;
  o.SetFilter(0, &oversized);
  o.SetFilterAndTakeQueue(0, &oversized);
  // Posting stores a copy: the originals stay the test's.
  std::unique_ptr<CXMLParser> five(MakeMessage("five")), six(MakeMessage("six"));
  o.PostLocalMessage(5, five.get());
  o.PostLocalMessage(6, six.get());
  // The order matters: the pump step offers the posted messages to the filters, and only then does
  // slot 0 have something for ProcessFilter to hand over.
  o.OnTick2();
  o.ProcessFilter(0);
  auto events = host.Events();
  // One event for two posts shows that the kept filter still selects: id 5 passes and id 6 does
  // not.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].what, "fmessage");
  EXPECT_EQ(events[0].value, 5u);
  EXPECT_TRUE(other.Events().empty());
}

// Every getter that hands its value back through a pointer, on the document
// and on a node.
struct Getter {
  // Also forms part of the expected log text, so it must match the method names: "DWord" gives
  // CXMLParser::GetDWord and CXMLNode::GetChildDWord.
  const char* name;
  // Document paths begin with the root's own name, as in "a/b", while the node getters start below
  // the root and use "b". Both reach the same value.
  std::function<relaycomms::rc_bool(IXMLParser&)> onDocument;
  std::function<relaycomms::rc_bool(IXMLNode&)> onNode;
};

TEST_F(CommsTest, GettersWithoutAPlaceForTheValueAreRefused) {
  const std::vector<Getter> getters = {
      {"DWord", [](IXMLParser& p) { return p.GetDWord("a/b", nullptr); },
       [](IXMLNode& n) { return n.GetChildDWord("b", nullptr); }},
      {"Int64", [](IXMLParser& p) { return p.GetInt64("a/b", nullptr); },
       [](IXMLNode& n) { return n.GetChildInt64("b", nullptr); }},
      {"Bool", [](IXMLParser& p) { return p.GetBool("a/b", nullptr); },
       [](IXMLNode& n) { return n.GetChildBool("b", nullptr); }},
      {"Byte", [](IXMLParser& p) { return p.GetByte("a/b", nullptr); },
       [](IXMLNode& n) { return n.GetChildByte("b", nullptr); }},
      {"Float", [](IXMLParser& p) { return p.GetFloat("a/b", nullptr); },
       [](IXMLNode& n) { return n.GetChildFloat("b", nullptr); }},
      {"Word", [](IXMLParser& p) { return p.GetWord("a/b", nullptr); },
       [](IXMLNode& n) { return n.GetChildWord("b", nullptr); }},
      {"UInt", [](IXMLParser& p) { return p.GetUInt("a/b", nullptr); },
       [](IXMLNode& n) { return n.GetChildUInt("b", nullptr); }},
      {"Long", [](IXMLParser& p) { return p.GetLong("a/b", nullptr); },
       [](IXMLNode& n) { return n.GetChildLong("b", nullptr); }},
      {"Int", [](IXMLParser& p) { return p.GetInt("a/b", nullptr); },
       [](IXMLNode& n) { return n.GetChildInt("b", nullptr); }},
      {"Double", [](IXMLParser& p) { return p.GetDouble("a/b", nullptr); },
       [](IXMLNode& n) { return n.GetChildDouble("b", nullptr); }},
      {"Text", [](IXMLParser& p) { return p.GetText("a/b", nullptr); },
       [](IXMLNode& n) { return n.GetChildText("b", nullptr); }},
  };
  CXMLParser doc;
  // The path exists and holds a number, so the null pointer is the only reason left for a getter
  // to refuse.
  ASSERT_TRUE(doc.Create("<a><b>5</b></a>"));
  IXMLNode* root = doc.GetRootNode();
  ASSERT_NE(root, nullptr);
  for (const auto& g : getters) {
    SCOPED_TRACE(g.name);
    const std::string what = std::string("Get") + g.name;
    EXPECT_FALSE(g.onDocument(doc));
    EXPECT_TRUE(sink.Contains("CXMLParser::" + what + " refused: no place for the value\n"));
    EXPECT_FALSE(g.onNode(*root));
    EXPECT_TRUE(sink.Contains("CXMLNode::GetChild" + std::string(g.name) + " refused: no place for the value\n"));
  }
  // The value is still there for a getter given somewhere to put it.
  std::uint32_t v = 0;
  EXPECT_TRUE(doc.GetDWord("a/b", &v));
  EXPECT_EQ(v, 5u);
}

// A null text or path from the host is read as an empty one by every
// document and node operation: same result, same document afterwards.
struct NullAsEmpty {
  const char* name;
  // Returning text lets operations with different result types share one comparison.
  std::function<std::string(CXMLParser&, const char*)> call;  // a summary of the result
};

// Serializes the document for comparison. GetXML starts from a null buffer with capacity 0 and
// supplies the memory itself, so the text is copied out by length before the same document frees
// it. A failed GetXML gives an empty string.
std::string Xml(CXMLParser& doc) {
  char* buffer = nullptr;
  std::uint32_t capacity = 0, length = 0;
  std::string text;
  if (doc.GetXML(buffer, capacity, length, 0, 0, 1, 0, nullptr)) text.assign(buffer, length);
  doc.FreeMemory(buffer);
  return text;
}

// The two documents have their nodes at different addresses, so only whether a node came back can
// be compared.
std::string Found(const void* p) { return p != nullptr ? "node" : "none"; }

TEST_F(CommsTest, NullTextsAndPathsAreReadAsEmptyOnes) {
  const std::vector<NullAsEmpty> cases = {
      {"FindNode", [](CXMLParser& d, const char* t) { return Found(d.FindNode(t)); }},
      {"GetTextDefault", [](CXMLParser& d, const char* t) { return std::string(d.GetTextDefault(t, "dflt")); }},
      {"GetDWord path",
       [](CXMLParser& d, const char* t) {
         // Starts at 9, a value found nowhere in the document, so a result that was left unwritten
         // can be told from one that was set.
         std::uint32_t v = 9;
         return std::to_string(d.GetDWord(t, &v)) + "/" + std::to_string(v);
       }},
      {"SetText path", [](CXMLParser& d, const char* t) { return Found(d.SetText(t, "x", 0)); }},
      {"SetText text", [](CXMLParser& d, const char* t) { return Found(d.SetText("a/c", t, 0)); }},
      {"SetText attribute text", [](CXMLParser& d, const char* t) { return Found(d.SetText("a/k", t, 1)); }},
      {"node FindNode", [](CXMLParser& d, const char* t) { return Found(d.GetRootNode()->FindNode(t)); }},
      {"node GetChildText",
       [](CXMLParser& d, const char* t) {
         const char* v = nullptr;
         return std::to_string(d.GetRootNode()->GetChildText(t, &v)) + "/" + (v != nullptr ? v : "(null)");
       }},
      {"node SetChildText path",
       [](CXMLParser& d, const char* t) { return Found(d.GetRootNode()->SetChildText(t, "x", 0)); }},
      {"node IsName", [](CXMLParser& d, const char* t) { return std::to_string(d.GetRootNode()->IsName(t)); }},
      {"node SetValue",
       [](CXMLParser& d, const char* t) {
         // There is no result to summarize here, so this row rests wholly on the comparison of the
         // two documents afterwards.
         d.GetRootNode()->FindNode("b")->SetValue(t);
         return std::string();
       }},
      {"node SortChildren",
       [](CXMLParser& d, const char* t) {
         // The starting document lists d before b, so a difference in sorting would also show in
         // the serialized text.
         return std::to_string(d.GetRootNode()->SortChildren(t, 1, 1, t, 1, 0));
       }},
      {"Create", [](CXMLParser& d, const char* t) { return std::to_string(d.Create(t)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows change their document, so each row gets a new pair built from the same text.
    CXMLParser withNull, withEmpty;
    ASSERT_TRUE(withNull.Create("<a><d>2</d><b>5</b></a>"));
    ASSERT_TRUE(withEmpty.Create("<a><d>2</d><b>5</b></a>"));
    EXPECT_EQ(c.call(withNull, nullptr), c.call(withEmpty, ""));
    EXPECT_EQ(Xml(withNull), Xml(withEmpty));
  }
}

TEST_F(CommsTest, WrongCallsToTheExportsAreRefusedWithALogLine) {
  std::uint32_t kind = 0, value = 0;
  EXPECT_EQ(GetSupportedObjects(nullptr, &kind, &value), 0);
  EXPECT_TRUE(sink.Contains("GetSupportedObjects refused: no index\n"));
  std::uint32_t index = 3;  // one past the last kind: the end of the list, not a misuse
  EXPECT_EQ(GetSupportedObjects(&index, &kind, &value), 0);

  EXPECT_EQ(QueryTOVInterface(kObjectKindXmlParser, nullptr), 0);
  EXPECT_TRUE(sink.Contains("QueryTOVInterface refused: no place for the object\n"));
  KillInterface(kObjectKindXmlParser, nullptr);  // balances the count the query took

  zrCryptBlobInit(nullptr, 16);
  EXPECT_TRUE(sink.Contains("zrCryptBlobInit refused: no blob\n"));
  zrCryptBlob blob{};
  zrCryptBlobInit(&blob, 4);
  EXPECT_EQ(zrCryptBlobCopy(nullptr, &blob), 0u);
  EXPECT_EQ(zrCryptBlobCopy(&blob, nullptr), 0u);
  // Both argument orders log the same text, so the count of 2 is what shows that each call was
  // refused.
  EXPECT_EQ(sink.Count("zrCryptBlobCopy refused: no source or destination blob\n"), 2u);
  // The refused copy left the blob as it was.
  ASSERT_EQ(blob.size, 4u);
  ASSERT_NE(blob.data, nullptr);
  // Index 3 is the last of the four bytes.
  EXPECT_EQ(blob.data[3], 0);
  // The test releases the blob's memory with std::free, so zrCryptBlobInit must go on allocating
  // in a way that matches it.
  std::free(blob.data);
}

}  // namespace
