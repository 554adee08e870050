// The packet socket's framing, decoding and failure handling, with the
// socket's Send and Receive replaced so each case controls every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "codec/compressed_packet.h"
#include "net/CXMLActiveSocket.h"
#include "xml/CXMLParser.h"

namespace {

// Keeps text lines in the order written and drops their level. Count compares whole lines, so the
// trailing line feed must be part of the string asked for.
class CaptureLog final : public ILogSink {
 public:
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override { return 0; }
  std::uint32_t RC_STDCALL AddRef() override { return 0; }
  std::uint32_t RC_STDCALL Release() override { return 0; }
  std::int32_t RC_STDCALL WriteText(std::uint32_t, const char* text) override {
    lines.emplace_back(text);
    return 0;
  }
  std::int32_t RC_STDCALL WriteXml(std::uint32_t, IXMLParser*) override { return 0; }
  int Count(const std::string& line) const {
    int n = 0;
    for (const auto& l : lines) n += l == line;
    return n;
  }
  std::vector<std::string> lines;
};

std::string Xml(CXMLParser* p) {
  char* buffer = nullptr;
  std::uint32_t capacity = 0, length = 0;
  // Starting from a null buffer and zero capacity leaves the allocation to GetXML. The text is
  // copied out before FreeMemory gives the buffer back, and a buffer still null reads as an empty
  // string.
  p->GetXML(buffer, capacity, length, 0, 0, 1, 0, nullptr);
  std::string s = buffer ? std::string(buffer) : "";
  p->FreeMemory(buffer);
  return s;
}

// Writes the id and then the payload length, both lowest byte first: id 17 becomes 11 00 00 00.
// The length leaves out the 8 header bytes. The payload goes in as given, so a test can also build
// one without its final 0.
std::vector<std::uint8_t> Packet(std::uint32_t id, const std::string& payload) {
  std::vector<std::uint8_t> p;
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The terminating 0 belongs to the payload and is counted: "<a/>" has a declared length of 5 and
// makes a 13-byte packet.
std::vector<std::uint8_t> TextPacket(std::uint32_t id, const std::string& text) {
  return Packet(id, text + std::string(1, '\0'));
}

// Stands in for both ends of the connection: Send records what would go out, Receive hands out one
// queued chunk per call, and the message hook records, keeps, refuses or throws as its flags say.
// Tests drive it by calling Feed, OnReceive and OnClose directly.
class ScriptedSocket : public CXMLActiveSocket {
 public:
  // Never connected, so no notification can run while it goes.
  ScriptedSocket() { m_bConnected = 1; }

  std::int32_t Send(const std::uint8_t* data, std::uint32_t length) override {
    if (!m_bConnected) return -1;
    sent.emplace_back(data, data + length);
    return static_cast<std::int32_t>(length);
  }
  std::int32_t Receive(std::uint8_t* buffer, std::uint32_t capacity) override {
    // An empty queue answers like a failed receive. A queued chunk of no bytes is different: it
    // returns 0.
    if (chunks.empty()) return -1;
    std::vector<std::uint8_t> c = std::move(chunks.front());
    chunks.pop_front();
    // A chunk is handed over in one piece, so it must fit the room offered; long streams are
    // therefore fed in pieces of at most 32767 bytes.
    EXPECT_LE(c.size(), capacity);
    std::copy(c.begin(), c.end(), buffer);
    return static_cast<std::int32_t>(c.size());
  }
  void OnReceivedXML(std::uint32_t id, CXMLParser*& message) override {
    if (throwOnce) {
      // Cleared before the throw, so the same packet is accepted when it is offered again.
      throwOnce = false;
      throw std::runtime_error("hook fault");
    }
    if (refuse) {
      ++refusals;
      RefuseReceived();
      return;
    }
    // Turned into text at once, so the record stays valid whatever becomes of the document later.
    received.emplace_back(id, Xml(message));
    if (keep) {
      kept.push_back(message);
      // Setting the caller's reference to null takes the document over; the test that keeps it
      // must delete it.
      message = nullptr;
    }
  }
  void OnDisconnected() override { disconnects++; }

  // Delivers bytes as one read event.
  void Feed(const std::vector<std::uint8_t>& bytes) {
    chunks.push_back(bytes);
    OnReceive(0);
  }

  std::deque<std::vector<std::uint8_t>> chunks;
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::pair<std::uint32_t, std::string>> received;
  std::vector<CXMLParser*> kept;
  bool keep = false;
  bool refuse = false;
  int refusals = 0;
  bool throwOnce = false;
  int disconnects = 0;
};

class PacketSocketTest : public ::testing::Test {
 protected:
  // The sink is registered for the whole test body, so lines written by a socket's destructor land
  // in the same log as those of its reads.
  void SetUp() override { SetLogSink(&log); }
  void TearDown() override { SetLogSink(nullptr); }
  CaptureLog log;
};

using Received = std::vector<std::pair<std::uint32_t, std::string>>;

TEST_F(PacketSocketTest, SendTextFramesTheTextByteExact) {
  ScriptedSocket s;
  s.SendText(17, "abc");
  s.SendText(3, "");
  ASSERT_EQ(s.sent.size(), 2u);
  // The length 4 is three letters and the terminating 0; the empty text below still sends that 0,
  // with length 1.
  EXPECT_EQ(s.sent[0], (std::vector<std::uint8_t>{0x11, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0}));
  EXPECT_EQ(s.sent[1], (std::vector<std::uint8_t>{3, 0, 0, 0, 1, 0, 0, 0, 0}));
  // Not established: the packet is dropped without a word.
  s.m_bConnected = 0;
  s.SendText(1, "x");
  EXPECT_EQ(s.sent.size(), 2u);
  EXPECT_EQ(log.Count("CXMLActiveSocket::Disconnect\n"), 0);
}

TEST_F(PacketSocketTest, SendXmlWritesTheNodeBehindTheHeader) {
  ScriptedSocket s;
  CXMLParser empty;
  // An empty document sends nothing at all, not even a header.
  s.SendXML(9, &empty, true);
  EXPECT_TRUE(s.sent.empty());

  CXMLParser doc;
  ASSERT_TRUE(doc.Create("<m a=\"1\"><v>x &amp; y</v></m>"));
  // Four different bytes in the id make a wrong byte order show: it must go out as 04 03 02 01.
  s.SendXML(0x01020304, &doc, true);
  s.SendXML(5, &doc, false);
  ASSERT_EQ(s.sent.size(), 2u);
  std::string text = "<m a=\"1\"><v>x &amp; y</v></m>";
  auto expected = TextPacket(0x01020304, text);
  EXPECT_EQ(s.sent[0], expected);
  // Without the root tag only the content goes.
  std::string inner(s.sent[1].begin() + 8, s.sent[1].end());
  EXPECT_EQ(inner, std::string("<v>x &amp; y</v>") + '\0');
}

TEST_F(PacketSocketTest, TwoPacketsInOneReadArriveInOrder) {
  ScriptedSocket s;
  auto a = TextPacket(1, "<a/>");
  auto b = TextPacket(2, "<b>t</b>");
  a.insert(a.end(), b.begin(), b.end());
  s.Feed(a);
  // Each payload is delivered inside a root named X, so "<a/>" comes out as "<X><a/></X>".
  EXPECT_EQ(s.received, (Received{{1, "<X><a/></X>"}, {2, "<X><b>t</b></X>"}}));
}

TEST_F(PacketSocketTest, SplitPacketIsDeliveredWithItsLastByteOnly) {
  auto p = TextPacket(42, "<msg n=\"1\">hello</msg>");
  // Runs from 1 to one short of the size, so both reads carry bytes and the split also falls
  // inside the 8-byte header.
  for (std::size_t cut = 1; cut < p.size(); ++cut) {
    SCOPED_TRACE(cut);
    ScriptedSocket s;
    s.Feed(std::vector<std::uint8_t>(p.begin(), p.begin() + static_cast<long>(cut)));
    EXPECT_TRUE(s.received.empty());
    s.Feed(std::vector<std::uint8_t>(p.begin() + static_cast<long>(cut), p.end()));
    EXPECT_EQ(s.received, (Received{{42, "<X><msg n=\"1\">hello</msg></X>"}}));
  }
}

// Messages larger than a read, between small ones, arrive whole and in order
// in reads of every size, those the buffer takes in place included.
TEST_F(PacketSocketTest, LargeMessagesAcrossManyReads) {
  const std::string row = "<r a=\"1\">text</r>";
  std::vector<std::uint8_t> stream;
  Received expected;
  for (std::uint32_t id = 1; id <= 6; ++id) {
    std::string body = "<s/>";
    // Ids 3 and 6 stay "<s/>", while the others grow to at least 20000 * id bytes: id 5 passes
    // 100000 and needs four reads even at 32767 bytes each.
    if (id % 3 != 0) {
      body = "<m>";
      while (body.size() < 20000 * id) body += row;
      body += "</m>";
    }
    auto p = TextPacket(id, body);
    stream.insert(stream.end(), p.begin(), p.end());
    expected.emplace_back(id, "<X>" + body + "</X>");
  }
  for (std::size_t read : {std::size_t{32767}, std::size_t{16384}, std::size_t{5000}, std::size_t{77}}) {
    SCOPED_TRACE(read);
    // The log is shared by all rounds of this loop, so the count is taken before the socket is
    // made and only lines added after that matter.
    const int disconnects = log.Count("CXMLActiveSocket::Disconnect\n");
    ScriptedSocket s;
    for (std::size_t at = 0; at < stream.size(); at += read) {
      const std::size_t end = std::min(stream.size(), at + read);
      s.Feed(std::vector<std::uint8_t>(stream.begin() + static_cast<long>(at),
                                       stream.begin() + static_cast<long>(end)));
    }
    EXPECT_TRUE(s.received == expected);
    EXPECT_EQ(log.Count("CXMLActiveSocket::Disconnect\n"), disconnects);
  }
}

TEST_F(PacketSocketTest, CompressedPayloadIsExpanded) {
  ScriptedSocket s;
  // The worked example: "abc" compressed under id 17 is a 28-byte packet.
  auto small = relaycomms::codec::BuildCompressedPacket(17, "abc", 3);
  // 8 header bytes and 20 of payload, the 0x14 in the length field below.
  ASSERT_EQ(small.size(), 28u);
  EXPECT_EQ(std::vector<std::uint8_t>(small.begin(), small.begin() + 16),
            (std::vector<std::uint8_t>{0x11, 0, 0, 0, 0x14, 0, 0, 0, 0x61, 0x00, 0x31, 0xC0, 0x18, 0, 0, 0}));
  auto tagged = relaycomms::codec::BuildCompressedPacket(18, "<a>bc</a>", 9);
  small.insert(small.end(), tagged.begin(), tagged.end());
  std::string text = "<list>";
  for (int i = 0; i < 300; ++i) text += "<item id=\"" + std::to_string(i) + "\">value</item>";
  text += "</list>";
  auto big = relaycomms::codec::BuildCompressedPacket(8, text.data(), text.size());
  // Makes sure the third packet really went out smaller than its text, so expanding it is a real
  // test of the decoder.
  ASSERT_LT(big.size(), text.size());
  small.insert(small.end(), big.begin(), big.end());
  s.Feed(small);
  ASSERT_EQ(s.received.size(), 3u);
  EXPECT_EQ(s.received[0].first, 17u);
  EXPECT_EQ(s.received[1], (std::pair<std::uint32_t, std::string>{18, "<X><a>bc</a></X>"}));
  EXPECT_EQ(s.received[2], (std::pair<std::uint32_t, std::string>{8, "<X>" + text + "</X>"}));
}

TEST_F(PacketSocketTest, ShortPayloadEndingInMarkIsNotCompressed) {
  ScriptedSocket s;
  // 8 bytes whose byte at length-2 is 0x01: a text payload, which then
  // fails to parse (0x01 is no XML) and disconnects.
  s.Feed(Packet(1, std::string("<a>b</\x01\0", 8)));
  EXPECT_TRUE(s.received.empty());
  EXPECT_EQ(log.Count("CXMLActiveSocket::Disconnect\n"), 1);
}

TEST_F(PacketSocketTest, BadInputDisconnectsWithoutDelivering) {
  std::string noZero = "<a>b</a>";  // compressed text without its terminating 0
  auto unterminated = relaycomms::codec::BuildCompressedPacket(3, noZero.data(), noZero.size());
  // Rewrite the uncompressed size to drop the final 0 of the text.
  std::size_t sizeAt = unterminated.size() - 8;
  // The size field held 9, the 8 characters and their 0, and becomes 8. Changing its lowest byte
  // is enough because the other three are 0.
  unterminated[sizeAt] = static_cast<std::uint8_t>(noZero.size());

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"last payload byte not 0", Packet(1, "<a/>")},
      {"payload length 0", {1, 0, 0, 0, 0, 0, 0, 0, '<'}},
      {"payload that does not parse", TextPacket(1, "<a><b></a>")},
      {"decompressed text without a 0", unterminated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.lines.clear();
    ScriptedSocket s;
    // Good, bad and good packets go in as one read, so the last one is already in hand when the
    // bad one is met.
    auto bytes = TextPacket(7, "<ok/>");
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    auto after = TextPacket(8, "<never/>");
    bytes.insert(bytes.end(), after.begin(), after.end());
    s.Feed(bytes);
    // The packet before is delivered; the bad one and those after are not.
    EXPECT_EQ(s.received, (Received{{7, "<X><ok/></X>"}}));
    EXPECT_EQ(log.Count("CXMLActiveSocket::Disconnect\n"), 1);
    s.chunks.clear();
    s.Feed(TextPacket(9, "<fresh/>"));  // the buffer was emptied
    // The second entry is packet 9. Had the bad packet stayed at the head of the buffer, it would
    // have blocked this one.
    EXPECT_EQ(s.received.size(), 2u);
  }
}

// A compressed packet of 8 level-3 blocks whose codes each name the string
// being defined ('a', then 256, 257, ...): 488 KB that would decode to
// 4.2 GB, claiming an uncompressed size of 4 GiB - 1.
std::vector<std::uint8_t> ExpandingPacket(std::uint32_t id) {
  // A block is 32512 codes of 15 bits, 487680 bits or exactly 60960 bytes, so every block starts
  // on a byte boundary and the next can be placed by multiplication alone.
  constexpr std::uint32_t kWidth = 15, kCodes = 32512, kBlockSize = 60960, kBlocks = 8;
  std::vector<std::uint8_t> blob(kBlocks * kBlockSize + 4, 0);
  for (std::uint32_t b = 0; b < kBlocks; ++b)
    for (std::uint32_t i = 0; i < kCodes; ++i) {
      // Code 0 is 'a', code 1 is 256, code 2 is 257. Each stands for a string one byte longer than
      // the one before, so a block expands to 1 + 2 + ... + 32512 bytes, about 528 million.
      const std::uint32_t code = i == 0 ? 'a' : 255 + i;
      for (std::uint32_t bit = 0; bit < kWidth; ++bit)
        if (code >> bit & 1) {
          // Bits are packed lowest first. In block 0, code 1 is 256, whose only set bit is bit 8:
          // position 15 + 8 = 23, which is bit 7 of byte 2.
          const std::uint64_t at = std::uint64_t{b} * kBlockSize * 8 + i * kWidth + bit;
          blob[at / 8] |= static_cast<std::uint8_t>(1u << (at % 8));
        }
    }
  std::string payload(blob.begin(), blob.end());
  // The claimed size, then four bytes with the 0x01 mark second to last and the closing 0. The
  // explicit length 8 keeps the zeros inside the literal.
  payload += std::string("\xFF\xFF\xFF\xFF\0\0\x01\0", 8);
  return Packet(id, payload);
}

TEST_F(PacketSocketTest, CompressedPayloadThatExpandsPastTheCapDisconnects) {
  ScriptedSocket s;
  auto bytes = TextPacket(7, "<ok/>");
  auto hostile = ExpandingPacket(5);
  bytes.insert(bytes.end(), hostile.begin(), hostile.end());
  auto after = TextPacket(8, "<never/>");
  bytes.insert(bytes.end(), after.begin(), after.end());
  // The last of these reads holds the end of packet 5 and all of packet 8, so packet 8 is dropped
  // along with the buffer and not for want of being read.
  for (std::size_t at = 0; at < bytes.size(); at += 32767) {
    const std::size_t end = std::min(bytes.size(), at + 32767);
    s.Feed(
        std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(end)));
  }
  EXPECT_EQ(s.received, (Received{{7, "<X><ok/></X>"}}));
  // The cap is 64 MiB, and the line names the id from the packet header.
  EXPECT_EQ(log.Count("CXMLActiveSocket: compressed payload of message 5 expands past 67108864 bytes\n"), 1);
  EXPECT_EQ(log.Count("CXMLActiveSocket::Disconnect\n"), 1);
}

TEST_F(PacketSocketTest, FailedReceiveEndsTheEventQuietly) {
  ScriptedSocket s;
  s.OnReceive(0);  // Receive returns -1
  EXPECT_EQ(log.Count("CXMLActiveSocket::Disconnect\n"), 0);
  EXPECT_TRUE(s.received.empty());
}

TEST_F(PacketSocketTest, HookMayKeepTheMessage) {
  ScriptedSocket s;
  s.keep = true;
  s.Feed(TextPacket(1, "<k>v</k>"));
  ASSERT_EQ(s.kept.size(), 1u);
  // Still alive and whole after the call.
  EXPECT_EQ(Xml(s.kept[0]), "<X><k>v</k></X>");
  delete s.kept[0];
}

TEST_F(PacketSocketTest, FaultInHookRedeliversThePacketFirst) {
  ScriptedSocket s;
  s.throwOnce = true;
  auto bytes = TextPacket(1, "<first/>");
  auto second = TextPacket(2, "<second/>");
  bytes.insert(bytes.end(), second.begin(), second.end());
  s.Feed(bytes);
  // One throw leaves two lines, one for the hook and one for the read event, but no disconnect of
  // the stream: both packets are still in the buffer.
  EXPECT_EQ(log.Count("GP in OnRecievedXML!\n"), 1);
  EXPECT_EQ(log.Count("GP in CXMLActiveSocket::OnReceive\n"), 1);
  EXPECT_TRUE(s.received.empty());
  // The chunk is empty, so whatever is delivered now must come from bytes held since the first
  // event.
  s.Feed({});  // the next read event, with no new bytes
  EXPECT_EQ(s.received, (Received{{1, "<X><first/></X>"}, {2, "<X><second/></X>"}}));
}

// A hook without room refuses: the packet stays at the head, nothing more is
// read meanwhile, and a close reported then waits for the packets before it.
TEST_F(PacketSocketTest, ARefusedPacketWaitsAndSoDoesTheClose) {
  ScriptedSocket s;
  auto bytes = TextPacket(1, "<a/>");
  for (auto [id, t] : {std::pair{2u, "<b/>"}, std::pair{3u, "<c/>"}}) {
    auto more = TextPacket(id, t);
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  s.refuse = true;
  s.chunks.push_back(bytes);
  // Kept as a chunk of its own, so the number of chunks left tells whether the socket read on.
  s.chunks.push_back(TextPacket(4, "<d/>"));  // still in the stream
  s.OnReceive(0);
  EXPECT_TRUE(s.received.empty());
  // Packets 2 and 3 are not offered once packet 1 is refused; otherwise they would overtake it.
  EXPECT_EQ(s.refusals, 1);
  EXPECT_EQ(s.chunks.size(), 1u) << "read on while a packet was refused";
  s.OnReceive(0);  // a read-ready call while still full: offered again, nothing read
  EXPECT_EQ(s.refusals, 2);
  EXPECT_EQ(s.chunks.size(), 1u);
  s.OnClose(0);  // the library reports the close meanwhile
  // The close is only remembered: with packets still held, the socket stays connected and the
  // disconnect hook does not run.
  EXPECT_EQ(s.disconnects, 0);
  EXPECT_EQ(s.m_bConnected.load(), 1);
  s.refuse = false;
  s.OnReceive(0);  // resumed
  // One call hands over the three held packets, reads the fourth from the stream and only then
  // carries out the close.
  EXPECT_EQ(s.received,
            (Received{{1, "<X><a/></X>"}, {2, "<X><b/></X>"}, {3, "<X><c/></X>"}, {4, "<X><d/></X>"}}));
  EXPECT_EQ(s.disconnects, 1);
  EXPECT_EQ(s.m_bConnected.load(), 0);
  // A close by the other side runs the disconnect hook without going through the Disconnect line,
  // which marks the local way out.
  EXPECT_EQ(log.Count("CXMLActiveSocket::Disconnect\n"), 0);
}

TEST_F(PacketSocketTest, DisconnectOnSocketNotEstablished) {
  ScriptedSocket s;
  s.m_bConnected = 0;
  s.Feed(std::vector<std::uint8_t>{1, 0, 0});  // a partial packet waits in the buffer
  log.lines.clear();
  s.Disconnect();
  EXPECT_EQ(log.lines, std::vector<std::string>{"CXMLActiveSocket::Disconnect\n"});
  // Disconnect writes its line even here, but the hook is not told, since no connection was
  // established.
  EXPECT_EQ(s.disconnects, 0);
}

TEST_F(PacketSocketTest, DestructionLogLines) {
  {
    ScriptedSocket s;
    s.m_bConnected = 0;
    // Cleared inside the scope, so that only what the destructor writes at the closing brace is
    // left to compare.
    log.lines.clear();
  }
  // The whole vector is compared, so the order of the lines counts as well as their text, and one
  // extra line fails the test.
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"CXMLActiveSocket::Disconnect\n", "Socknitify Release, m_pcSock = NULL\n",
                                      "SSLSocket Destructor\n", "SSLSocket::Close\n"}));
}

}  // namespace
