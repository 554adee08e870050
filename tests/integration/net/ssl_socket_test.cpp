// The SSL socket over the real stream library against relay serve: how the
// transport and the handshake end, as the socket's event operations see it.
#include <atomic>
#include <thread>

#include "net/StreamSocket.h"
#include "net_test_util.h"
#include "support/relay_server.h"
#include "support/sockets.h"

namespace {

// What Wine gets wrong here (Windows matches them).
constexpr const char* kWineIpNames = "Wine's SChannel does not match a certificate's IP-address entries";

using nettest::WaitUntil;

// Connects a real socket to local servers and checks which events it reports, how often and with
// what error. The event overrides record what happened, under a mutex or in an atomic, while the
// test thread polls those records with WaitUntil. Which certificates are accepted depends on
// RELAYCOMMS_CA_FILE, so a test sets it before connecting and the fixture clears it around each
// test.
class EventSocket : public SSLSocket {
 public:
  EventSocket() { created = Create(); }
  // Releasing can itself report a close, so it is done here, while the overrides and the records
  // they write to still exist. Left to the base destructor, such an event would no longer reach
  // this class.
  ~EventSocket() override { ReleaseStreams(); }
  void OnConnect(std::uint32_t error) override {
    std::lock_guard<std::mutex> lock(mutex);
    connects.push_back(error);
  }
  void OnClose(std::uint32_t) override { closes++; }
  void OnReceive(std::uint32_t) override {
    std::uint8_t buf[4096];
    // Takes at most 4096 bytes for each event and appends them, so an echo that comes in pieces
    // still adds up. Zero and negative results add nothing.
    std::int32_t n = Receive(buf, sizeof buf);
    if (n > 0) {
      std::lock_guard<std::mutex> lock(mutex);
      received.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    }
  }
  std::vector<std::uint32_t> Connects() {
    std::lock_guard<std::mutex> lock(mutex);
    return connects;
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

  // Create's result, kept because a constructor can't return it.
  bool created = false;
  std::mutex mutex;
  std::vector<std::uint32_t> connects;
  std::string received;
  std::atomic<int> closes{0};
};

class SslSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { rctest::SetTestEnv("RELAYCOMMS_CA_FILE", nullptr); }
  void TearDown() override { rctest::SetTestEnv("RELAYCOMMS_CA_FILE", nullptr); }
};

TEST_F(SslSocketTest, HandshakeWithTrustedServerConnects) {
  rctest::RelayServer server;
  ASSERT_TRUE(server.Start());
  server.TrustCa();
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // The skip returns from the whole test, so localhost stands first in the list and is still
    // checked under Wine.
    if (rctest::UnderWine() && host[0] == '1') GTEST_SKIP() << kWineIpNames;
    EventSocket s;
    ASSERT_TRUE(s.created);
    EXPECT_EQ(s.Send(reinterpret_cast<const std::uint8_t*>("x"), 1), -1);  // not yet
    EXPECT_FALSE(s.Connect(host, server.Port()));                          // the outcome comes later
    ASSERT_TRUE(WaitUntil([&] { return !s.Connects().empty(); }));
    EXPECT_EQ(s.Connects(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(s.m_bConnected.load(), 1);
    EXPECT_EQ(s.m_bNetConnected.load(), 1);
    // The channel carries bytes both ways: relay serve echoes a packet.
    const std::uint8_t packet[] = {7, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0};
    EXPECT_EQ(s.Send(packet, sizeof packet), static_cast<std::int32_t>(sizeof packet));
    // The echo is 12 bytes: four for the id 7, four for the length 4, then abc and its 0. It may
    // arrive in parts, so the wait is for the full size and not for the first event.
    ASSERT_TRUE(WaitUntil([&] { return s.Received().size() == sizeof packet; }));
    EXPECT_EQ(s.Received(), std::string(reinterpret_cast<const char*>(packet), sizeof packet));
  }
}

TEST_F(SslSocketTest, Ipv6Loopback) {
  if (rctest::UnderWine()) GTEST_SKIP() << kWineIpNames;
  rctest::RelayServer server;
  ASSERT_TRUE(server.Start({"--ipv6"}));
  server.TrustCa();
  EventSocket s;
  s.Connect("::1", server.Port());
  ASSERT_TRUE(WaitUntil([&] { return !s.Connects().empty(); }));
  EXPECT_EQ(s.Connects(), std::vector<std::uint32_t>{0});
}

// Every way a connection can fail to come up ends in exactly one OnConnect
// with an error, and never in OnClose.
TEST_F(SslSocketTest, FailedConnectionsReportOneConnectError) {
  // The second server's certificate is for another name. Its case trusts that server's own CA,
  // which leaves the name as the reason to refuse it.
  rctest::RelayServer trusted, wrongName;
  ASSERT_TRUE(trusted.Start());
  ASSERT_TRUE(wrongName.Start({"--name", "elsewhere.invalid"}));

  struct Case {
    const char* what;
    std::string caFile;
    std::string host;
    int port;
    // Whether TCP comes up before the failure: true where the handshake fails, false where there
    // is no connection to start one on.
    bool netConnected;
  } cases[] = {
      {"untrusted certificate", "", "127.0.0.1", trusted.Port(), true},
      {"wrong host name", wrongName.CaFile(), "127.0.0.1", wrongName.Port(), true},
      {"refused port", trusted.CaFile(), "127.0.0.1", nettest::ClosedPort(), false},
      {"unknown host", trusted.CaFile(), "no-such-host.invalid", 443, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.caFile.empty())
      rctest::SetTestEnv("RELAYCOMMS_CA_FILE", nullptr);
    else
      rctest::SetTestEnv("RELAYCOMMS_CA_FILE", c.caFile.c_str());
    EventSocket s;
    s.Connect(c.host.c_str(), c.port);
    ASSERT_TRUE(WaitUntil([&] { return !s.Connects().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more may follow
    auto connects = s.Connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_NE(connects[0], 0u);
    // Handshake failures share one known code; for the transport failures it is enough that the
    // error isn't 0.
    if (c.netConnected) {
      EXPECT_EQ(connects[0], kNetErrorRefused);
    }
    EXPECT_EQ(s.m_bConnected.load(), 0);
    EXPECT_EQ(s.m_bNetConnected.load(), c.netConnected ? 1 : 0);
    EXPECT_EQ(s.closes.load(), 0);
  }
}

TEST_F(SslSocketTest, ServerClosingDuringHandshakeFailsTheConnect) {
  namespace net = rctest::sockets;
  int port = 0;
  // Listening starts before the socket connects, so the TCP connection can come up even if the
  // peer thread hasn't reached Accept yet.
  net::Handle lfd = net::ListenLoopback(&port);
  ASSERT_NE(lfd, net::kNone);
  // Takes the client hello, then hangs up.
  std::thread peer([&] {
    net::Handle fd = net::Accept(lfd);
    char buf[512];
    net::Recv(fd, buf, sizeof buf);
    net::Close(fd);
  });
  EventSocket s;
  s.Connect("127.0.0.1", port);
  ASSERT_TRUE(WaitUntil([&] { return !s.Connects().empty(); }));
  peer.join();
  net::Close(lfd);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A hang-up in the handshake gives the same error as a rejected certificate, though TCP was up,
  // and counts as a failed connect, not as a close.
  EXPECT_EQ(s.Connects(), std::vector<std::uint32_t>{kNetErrorRefused});
  EXPECT_EQ(s.m_bNetConnected.load(), 1);
  EXPECT_EQ(s.closes.load(), 0);
}

TEST_F(SslSocketTest, CloseLogsAndKeepsTransportFlag) {
  nettest::LogScope scope;
  rctest::RelayServer server;
  ASSERT_TRUE(server.Start());
  server.TrustCa();
  {
    EventSocket s;
    s.Connect(rctest::TlsLoopbackHost(), server.Port());
    ASSERT_TRUE(WaitUntil([&] { return !s.Connects().empty(); }));
    ASSERT_EQ(s.Connects(), std::vector<std::uint32_t>{0});  // a standing connection
    // Drops the lines logged while connecting, so the counts below cover only what follows.
    scope.log.Clear();
    s.Close();
    s.Close();
    // The second Close logs its line again but reports no second close event.
    EXPECT_EQ(scope.log.Count("SSLSocket::Close\n"), 2);
    EXPECT_EQ(s.m_bConnected.load(), 0);
    // This flag stays 1 after Close, so it can't be used to tell whether the connection still
    // stands; m_bConnected can.
    EXPECT_EQ(s.m_bNetConnected.load(), 1);
    // Releasing a standing connection reports its close, during Close.
    EXPECT_EQ(s.closes.load(), 1);
    EXPECT_EQ(s.Send(reinterpret_cast<const std::uint8_t*>("x"), 1), -1);
    // The sink's final release has already happened here, with the socket object still alive.
    EXPECT_EQ(scope.log.Count("Socknitify Release, m_pcSock = NULL\n"), 1);
  }
  // Checked outside the block, since the destructor runs at its closing brace.
  EXPECT_EQ(scope.log.Count("SSLSocket Destructor\n"), 1);
}

TEST_F(SslSocketTest, SinkIdentityAndReferences) {
  nettest::LogScope scope;
  {
    EventSocket s;
    // References are counted by hand in this test: two come from GetSockNotify and two from the
    // successful QueryInterface calls, four in all.
    INetStreamNotify* a = nullptr;
    INetStreamNotify* b = nullptr;
    ASSERT_TRUE(s.GetSockNotify(&a));
    ASSERT_TRUE(s.GetSockNotify(&b));
    EXPECT_EQ(a, b);
    void* q5 = nullptr;
    void* q6 = nullptr;
    void* other = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(a->QueryInterface(kIID_INetStreamNotify, &q5), 0u);
    EXPECT_EQ(a->QueryInterface(kIID_INetStreamNotify2, &q6), 0u);
    EXPECT_EQ(q5, q6);
    // An interface the sink lacks must give the error and leave the out pointer as it was, which
    // the marker value shows.
    EXPECT_EQ(a->QueryInterface(kIID_ISslStreamControl, &other), kStreamNoInterface);
    EXPECT_EQ(other, reinterpret_cast<void*>(0x1));
    // Our four references go; the socket's and the library's remain.
    for (int i = 0; i < 4; ++i) a->Release();
    // No line yet shows that the four releases didn't take the count to zero while the socket
    // still uses the sink.
    EXPECT_EQ(scope.log.Count("Socknitify Release, m_pcSock = NULL\n"), 0);
    INetStreamNotify* replacement = nullptr;
    // A null replacement is refused.
    EXPECT_FALSE(s.SetSockNotify(replacement));
  }
  // The sink goes with the socket, and its final release is logged once.
  EXPECT_EQ(scope.log.Count("Socknitify Release, m_pcSock = NULL\n"), 1);
}

}  // namespace
