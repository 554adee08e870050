// The packet socket end to end: real TLS through the stream library to
// relay serve on loopback.
#ifndef _WIN32
// The TLS server of the test's own below is OpenSSL's, which has no MinGW
// build here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "base/log.h"
#include "net/CXMLActiveSocket.h"
#include "net_test_util.h"
#include "support/relay_server.h"
#include "xml/CXMLParser.h"

namespace {

using nettest::WaitUntil;

std::string Xml(CXMLParser* p) {
  char* buffer = nullptr;
  std::uint32_t capacity = 0, length = 0;
  p->GetXML(buffer, capacity, length, 0, 0, 1, 0, nullptr);
  std::string s = buffer ? std::string(buffer) : "";
  p->FreeMemory(buffer);
  return s;
}

// A compressed packet of 8 level-3 blocks whose codes each name the string
// being defined ('a', then 256, 257, ...): 488 KB that would decode to
// 4.2 GB, claiming an uncompressed size of 4 GiB - 1. As hex for a script.
std::string ExpandingPacketHex(std::uint32_t id) {
  constexpr std::uint32_t kWidth = 15, kCodes = 32512, kBlockSize = 60960, kBlocks = 8;
  std::vector<std::uint8_t> blob(kBlocks * kBlockSize + 4, 0);
  for (std::uint32_t b = 0; b < kBlocks; ++b)
    for (std::uint32_t i = 0; i < kCodes; ++i) {
      const std::uint32_t code = i == 0 ? 'a' : 255 + i;
      for (std::uint32_t bit = 0; bit < kWidth; ++bit)
        if (code >> bit & 1) {
          const std::uint64_t at = std::uint64_t{b} * kBlockSize * 8 + i * kWidth + bit;
          blob[at / 8] |= static_cast<std::uint8_t>(1u << (at % 8));
        }
    }
  const std::uint32_t length = static_cast<std::uint32_t>(blob.size() + 8);
  std::vector<std::uint8_t> packet;
  for (std::uint32_t v : {id, length})
    for (int i = 0; i < 4; ++i) packet.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  packet.insert(packet.end(), blob.begin(), blob.end());
  packet.insert(packet.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x01, 0});
  std::string hex;
  for (std::uint8_t byte : packet) {
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 15];
  }
  return hex;
}

class MsgSocket : public CXMLActiveSocket {
 public:
  ~MsgSocket() override { ReleaseStreams(); }

  void OnReceivedXML(std::uint32_t id, CXMLParser*& message) override {
    std::string text = keepText ? Xml(message) : std::string();
    int n;
    {
      std::lock_guard<std::mutex> lock(mutex);
      received.emplace_back(id, std::move(text));
      n = static_cast<int>(received.size());
    }
    count = n;
    if (disconnectAfter && n == disconnectAfter) Disconnect();  // on the notification thread
  }
  void OnConnected() override { connected++; }
  void OnConnectFailed() override { failed++; }
  void OnDisconnected() override { disconnected++; }

  std::vector<std::pair<std::uint32_t, std::string>> Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::string>> received;
  std::atomic<int> count{0}, connected{0}, failed{0}, disconnected{0};
  bool keepText = true;     // set before Connect
  int disconnectAfter = 0;  // set before Connect
};

class PacketSocketIt : public ::testing::Test {
 protected:
  bool StartServer(const std::vector<std::string>& args = {}) {
    if (!server.Start(args)) return false;
    server.TrustCa();
    return true;
  }
  std::unique_ptr<MsgSocket> Connected() {
    auto s = std::make_unique<MsgSocket>();
    s->Connect(rctest::TlsLoopbackHost(), server.Port());
    EXPECT_TRUE(WaitUntil([&] { return s->connected == 1; }));
    return s;
  }
  void TearDown() override {
    if (HasFailure())
      for (auto& l : logs.log.Lines()) std::fprintf(stderr, "LOG %s", l.c_str());
    rctest::SetTestEnv("RELAYCOMMS_CA_FILE", nullptr);
  }

  nettest::LogScope logs;
  rctest::RelayServer server;
};

TEST_F(PacketSocketIt, EchoRoundTripIncludingOneMegabyte) {
  ASSERT_TRUE(StartServer());
  auto s = Connected();
  s->SendText(17, "<a>hi</a>");
  std::string big = "<big>" + std::string(1 << 20, 'x') + "</big>";
  s->SendText(0xDEADBEEF, big.c_str());
  ASSERT_TRUE(WaitUntil([&] { return s->count == 2; }, std::chrono::seconds(20)));
  EXPECT_TRUE(server.WaitForLines("<<17>> <a>hi</a>", 1));
  EXPECT_TRUE(server.WaitForLines("<<3735928559>> <big>xxx", 1));
  auto r = s->Received();
  EXPECT_EQ(r[0], (std::pair<std::uint32_t, std::string>{17, "<X><a>hi</a></X>"}));
  EXPECT_EQ(r[1].first, 0xDEADBEEFu);
  EXPECT_EQ(r[1].second, "<X>" + big + "</X>");
  EXPECT_EQ(s->failed, 0);
  EXPECT_EQ(s->disconnected, 0);
}

TEST_F(PacketSocketIt, ScriptOnConnectAndCompressedReplies) {
  std::string list = "<list>";
  for (int i = 0; i < 2000; ++i) list += "<item n=\"" + std::to_string(i) + "\">some text</item>";
  list += "</list>";
  std::string script = server.WriteScript("# greeting\n5 <hello to=\"you\"/>\n6 " + list + "\n");
  ASSERT_TRUE(StartServer({"--compress", "--script", script}));
  auto s = Connected();
  ASSERT_TRUE(WaitUntil([&] { return s->count == 2; }));
  s->SendText(9, "<e>echo</e>");
  ASSERT_TRUE(WaitUntil([&] { return s->count == 3; }));
  auto r = s->Received();
  EXPECT_EQ(r[0], (std::pair<std::uint32_t, std::string>{5, "<X><hello to=\"you\"/></X>"}));
  EXPECT_EQ(r[1], (std::pair<std::uint32_t, std::string>{6, "<X>" + list + "</X>"}));
  EXPECT_EQ(r[2], (std::pair<std::uint32_t, std::string>{9, "<X><e>echo</e></X>"}));
}

// A bad packet from the server: the Disconnect line, no hook call for it or
// after it, and the host hears that the connection went.
TEST_F(PacketSocketIt, BadPacketsFromServerDisconnect) {
  struct Case {
    const char* what;
    std::string line;
    const char* cause;  // a log line that names it, if any
  } cases[] = {
      {"corrupt packet", "raw 01000000 03000000 616263", nullptr},
      {"payload that fails to parse", "1 <a><b></a>", nullptr},
      {"compressed payload that expands to 4 GB", "raw " + ExpandingPacketHex(4),
       "CXMLActiveSocket: compressed payload of message 4 expands past 67108864 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rctest::RelayServer srv;
    std::string script = srv.WriteScript(std::string("2 <before/>\n") + c.line + "\n3 <after/>\n");
    ASSERT_TRUE(srv.Start({"--script", script}));
    srv.TrustCa();
    logs.log.Clear();
    MsgSocket s;
    s.Connect(rctest::TlsLoopbackHost(), srv.Port());
    ASSERT_TRUE(WaitUntil([&] { return s.disconnected == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(s.Received(), (std::vector<std::pair<std::uint32_t, std::string>>{{2, "<X><before/></X>"}}));
    EXPECT_EQ(logs.log.Count("CXMLActiveSocket::Disconnect\n"), 1);
    if (c.cause) {
      EXPECT_EQ(logs.log.Count(c.cause), 1);
    }
    EXPECT_EQ(s.disconnected, 1);
    EXPECT_EQ(s.m_bConnected.load(), 0);
  }
}

// A connect that fails says why in the log: the transport's error, or the
// reason the TLS handshake failed.
TEST_F(PacketSocketIt, FailedConnectLogsItsCause) {
  ASSERT_TRUE(server.Start());  // its CA is not trusted
  const int closed = nettest::ClosedPort();
  struct Case {
    const char* what;
    const char* host;
    int port;
    std::string line;  // the start of the line
  } cases[] = {
      {"refused port", "127.0.0.1", closed,
       "Connect to 127.0.0.1:" + std::to_string(closed) + " failed: connection refused\n"},
      {"unknown host", "no-such-host.invalid", 7443,
       "Connect to no-such-host.invalid:7443 failed: host not found\n"},
      {"untrusted certificate", "127.0.0.1", server.Port(),
       "Connect to 127.0.0.1:" + std::to_string(server.Port()) + " failed: certificate verify failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs.log.Clear();
    MsgSocket s;
    s.Connect(c.host, c.port);
    ASSERT_TRUE(WaitUntil([&] { return s.failed == 1; }, std::chrono::seconds(30)));
    int found = 0;
    for (const auto& line : logs.log.Lines()) found += line.rfind(c.line, 0) == 0;
    EXPECT_EQ(found, 1);
    EXPECT_EQ(s.connected, 0);
  }
}

TEST_F(PacketSocketIt, HostDisconnectAndPeerCloseReachOnDisconnected) {
  std::string script = server.WriteScript("1 <bye/>\nclose\n");
  ASSERT_TRUE(StartServer({"--script", script}));
  {
    auto s = Connected();
    ASSERT_TRUE(WaitUntil([&] { return s->disconnected == 1; }));
    EXPECT_EQ(s->Received().size(), 1u);  // what came before the close
  }
  server.Stop();
  rctest::RelayServer echo;
  ASSERT_TRUE(echo.Start());
  echo.TrustCa();
  MsgSocket s;
  s.Connect(rctest::TlsLoopbackHost(), echo.Port());
  ASSERT_TRUE(WaitUntil([&] { return s.connected == 1; }));
  s.Disconnect();
  EXPECT_EQ(s.disconnected, 1);  // reported during the release itself
  s.Disconnect();                // a closed socket stays closed
  EXPECT_EQ(s.disconnected, 1);
  EXPECT_EQ(s.m_bConnected.load(), 0);
}

#ifndef _WIN32
// A TLS server of the test's own (with relay serve's throwaway certificate):
// one message, then the TLS stream ends in the given way while TCP stays
// open until the test is done.
class EndingTlsServer {
 public:
  enum How { kCloseNotify, kFatalAlert, kNotTls };
  EndingTlsServer(const std::string& certDir, How how) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (certDir + "/server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (certDir + "/server.key").c_str(), SSL_FILETYPE_PEM);
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 4);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, how] { Serve(how); });
  }
  ~EndingTlsServer() {
    stop_ = true;
    thread_.join();
    close(listen_);
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }

 private:
  void Serve(How how) {
    pollfd p{listen_, POLLIN, 0};
    while (!stop_ && poll(&p, 1, 50) <= 0) {
    }
    if (stop_) return;
    int fd = accept(listen_, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const char packet[] = "\x05\0\0\0\x06\0\0\0<hi/>";  // id 5, "<hi/>" and its 0
      SSL_write(ssl, packet, sizeof packet);
      if (how == kCloseNotify) {
        SSL_shutdown(ssl);
      } else {
        // Written on TCP itself, beside the TLS stream.
        static const unsigned char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
        static const char junk[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
        if (how == kFatalAlert) {
          (void)!write(fd, alert, sizeof alert);
        } else {
          (void)!write(fd, junk, sizeof junk - 1);
        }
      }
      char sink[256];
      while (!stop_) {  // TCP stays open; whatever comes is discarded
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 50) > 0 && read(fd, sink, sizeof sink) <= 0) break;
      }
    }
    SSL_free(ssl);
    close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The end of the TLS stream is the end of the connection, whether TCP goes
// or not: reported as a close after the message before it.
TEST_F(PacketSocketIt, TheEndOfTheTlsStreamIsReportedAsTheClose) {
  ASSERT_TRUE(StartServer());  // only for its certificate and CA
  std::string dir = server.CaFile().substr(0, server.CaFile().rfind('/'));
  struct Case {
    const char* what;
    EndingTlsServer::How how;
  } cases[] = {{"close_notify", EndingTlsServer::kCloseNotify},
               {"fatal alert", EndingTlsServer::kFatalAlert},
               {"bytes that are not TLS", EndingTlsServer::kNotTls}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EndingTlsServer ending(dir, c.how);
    MsgSocket s;
    s.Connect("127.0.0.1", ending.Port());
    ASSERT_TRUE(WaitUntil([&] { return s.disconnected == 1; }, std::chrono::seconds(20)))
        << "count " << s.count << " connected " << s.connected << " failed " << s.failed;
    EXPECT_EQ(s.Received(), (std::vector<std::pair<std::uint32_t, std::string>>{{5, "<X><hi/></X>"}}));
    EXPECT_EQ(s.connected, 1);
    EXPECT_EQ(s.failed, 0);
    EXPECT_EQ(s.m_bConnected.load(), 0);
    s.SendText(1, "<late/>");  // refused quietly: nothing to send on
  }
}

#endif  // _WIN32

TEST_F(PacketSocketIt, ManyClientsAtOnce) {
  ASSERT_TRUE(StartServer());
  std::vector<std::unique_ptr<MsgSocket>> sockets;
  for (int i = 0; i < 24; ++i) {
    sockets.push_back(std::make_unique<MsgSocket>());
    sockets.back()->Connect(i % 2 ? "localhost" : rctest::TlsLoopbackHost(), server.Port());
  }
  for (auto& s : sockets) ASSERT_TRUE(WaitUntil([&] { return s->connected == 1; }));
  for (std::size_t i = 0; i < sockets.size(); ++i)
    for (int k = 0; k < 20; ++k) sockets[i]->SendText(static_cast<std::uint32_t>(i * 100 + k), "<m/>");
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    ASSERT_TRUE(WaitUntil([&] { return sockets[i]->count == 20; }));
    auto r = sockets[i]->Received();
    for (int k = 0; k < 20; ++k) EXPECT_EQ(r[k].first, i * 100 + k);
  }
}

// Tearing sockets down while the server floods them: from the owner's
// thread at every stage of the connection, and from inside the socket's own
// notification. Run under ThreadSanitizer as well.
TEST_F(PacketSocketIt, DestroyWhileServerFloods) {
  std::string script =
      server.WriteScript("1 <tick n=\"1\">flood</tick>\n2 <tick n=\"2\"><a>b</a></tick>\n3 <t/>\n");
  ASSERT_TRUE(StartServer({"--script", script, "--repeat", "0", "--no-echo"}));
  std::mt19937 random(12345);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    auto s = std::make_unique<MsgSocket>();
    s->keepText = false;
    if (round % 4 == 3) s->disconnectAfter = 200;
    s->Connect(rctest::TlsLoopbackHost(), server.Port());
    switch (round % 4) {
      case 0:  // at once, while connecting or in the handshake
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        break;
      case 1: {  // in the middle of the flood
        int threshold = static_cast<int>(random() % 5000);
        ASSERT_TRUE(WaitUntil([&] { return s->count > threshold; }))
            << s->count << " connected " << s->connected << " failed " << s->failed << " disconnected "
            << s->disconnected;
        break;
      }
      case 2:  // after the host asked to disconnect
        ASSERT_TRUE(WaitUntil([&] { return s->count > 100; }));
        s->Disconnect();
        EXPECT_EQ(s->disconnected, 1);
        break;
      case 3:  // the socket drops itself from inside a notification
        // A loaded machine (sanitizers, two cores, the server still winding
        // down earlier rounds' floods) can take a while to get 200 through.
        ASSERT_TRUE(WaitUntil([&] { return s->disconnected == 1; }, std::chrono::seconds(40)))
            << s->count << " connected " << s->connected << " failed " << s->failed;
        EXPECT_EQ(s->count, 200);
        break;
    }
    s.reset();
  }
  // The server survived all of it and still serves.
  auto s = Connected();
  ASSERT_TRUE(WaitUntil([&] { return s->count > 10; }));
}

}  // namespace
