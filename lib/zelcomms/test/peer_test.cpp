// The stream library against real TLS servers on loopback (tls_peer.py,
// started by run.sh, which names its folder in ZC_PEER_DIR): the verified
// handshake and its refusals, each way the stream can end, big transfers,
// and a receiver that pauses. Built for Linux and for Windows alike; the
// client below drives the streams the way the module's sink does.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relaycomms/zelcomms.h"

namespace {

std::string PeerDir() {
  const char* d = std::getenv("ZC_PEER_DIR");
  return d ? d : "";
}

int PeerPort(const std::string& mode) {
  static std::map<std::string, int> ports = [] {
    std::map<std::string, int> m;
    std::ifstream in(PeerDir() + "/ports");
    std::string name;
    int port;
    while (in >> name >> port) m[name] = port;
    return m;
  }();
  auto it = ports.find(mode);
  return it == ports.end() ? 0 : it->second;
}

void SetCaFile(const std::string& path) {
#ifdef _WIN32
  SetEnvironmentVariableA(kCaFileVariable, path.empty() ? nullptr : path.c_str());
#else
  if (path.empty())
    unsetenv(kCaFileVariable);
  else
    setenv(kCaFileVariable, path.c_str(), 1);
#endif
}

// Wine matches no IP-address entry of a certificate.
bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

bool WaitUntil(const std::function<bool()>& done, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A connection stream with an SSL stream on it, and the sink between them.
class Client final : public INetStreamNotify {
 public:
  Client() {
    EXPECT_EQ(CreateStream(&conn_, this, nullptr, kStreamConnection), 0u);
    EXPECT_EQ(CreateStream(&tls_, nullptr, nullptr, kStreamSslClientVerified), 0u);
    EXPECT_EQ(tls_->Open(reinterpret_cast<std::uintptr_t>(conn_)), 0u);
  }
  ~Client() { Close(); }

  void Connect(const std::string& host, int port) {
    const std::string address = host + ":" + std::to_string(port);
    ASSERT_EQ(conn_->Open(reinterpret_cast<std::uintptr_t>(address.c_str())), 0u);
    EXPECT_EQ(conn_->Connect(), kStreamPending);  // the handshake is still to come
  }

  // Releases the SSL stream, then the connection stream, as the socket does;
  // no notification runs once the first has gone, and a standing connection
  // reports its close during the second.
  void Close() {
    std::lock_guard<std::mutex> lock(streamMutex_);
    if (!conn_) return;
    tls_->Release();
    tls_ = nullptr;
    conn_->Release();
    conn_ = nullptr;
  }

  bool Send(const void* data, std::size_t length) {
    std::lock_guard<std::mutex> lock(streamMutex_);
    std::uint32_t count = static_cast<std::uint32_t>(length);
    return tls_ && tls_->Write(data, count, &count) == 0 && count == length;
  }

  void RequestRead() {
    std::lock_guard<std::mutex> lock(streamMutex_);
    IStreamReadRequest* request = nullptr;
    ASSERT_EQ(tls_->QueryInterface(kIID_IStreamReadRequest, reinterpret_cast<void**>(&request)), 0u);
    request->RequestRead();
    request->Release();
  }

  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::size_t ReceivedSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }

  std::atomic<bool> established{false};
  std::atomic<bool> handshakeFailed{false};
  std::atomic<int> netConnects{0};
  std::atomic<std::uint32_t> netConnectError{0xFFFFFFFFu};
  std::atomic<int> closes{0};
  std::atomic<std::uint32_t> closeError{0xFFFFFFFFu};
  std::atomic<bool> paused{false};  // a receiver whose own queue is full
  std::atomic<int> readReadies{0};
  std::string failureText;  // set before handshakeFailed

  // The sink.
  std::uint32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override { return kStreamNoInterface; }
  std::uint32_t RC_STDCALL AddRef() override { return ++refs_; }
  std::uint32_t RC_STDCALL Release() override { return --refs_; }
  std::uint32_t RC_STDCALL OnReadReady() override {
    ++readReadies;
    if (Handshaking() && !Step()) return 0;
    Drain();
    return 0;
  }
  std::uint32_t RC_STDCALL OnWriteReady() override {
    if (Handshaking()) Step();
    return 0;
  }
  std::uint32_t RC_STDCALL OnNetConnect(std::uint32_t error) override {
    netConnectError = error;
    ++netConnects;
    return 0;
  }
  std::uint32_t RC_STDCALL OnNetClose(std::uint32_t error) override {
    if (!tls_) {  // during Close: the SSL stream is gone already
      closeError = error;
      ++closes;
      return 0;
    }
    if (Handshaking()) {
      Step();
      return 0;
    }
    Drain();
    closeError = error;
    ++closes;
    return 0;
  }

 private:
  // Queried for each use and released at once, as the module's socket does.
  template <class I>
  I* Query(const relaycomms::Guid& iid) {
    void* p = nullptr;
    return tls_ && tls_->QueryInterface(iid, &p) == 0 ? static_cast<I*>(p) : nullptr;
  }

  bool Handshaking() {
    ISslStreamControl* control = Query<ISslStreamControl>(kIID_ISslStreamControl);
    if (!control) return false;
    const bool handshaking = control->IsHandshaking() != 0;
    control->Release();
    return handshaking;
  }

  // One handshake step; false while the channel is not up.
  bool Step() {
    ISslStreamControl* control = Query<ISslStreamControl>(kIID_ISslStreamControl);
    if (!control) return false;
    const bool failed = control->HandshakeStep() != 0;
    const bool handshaking = control->IsHandshaking() != 0;
    control->Release();
    if (failed) {
      char text[256] = "";
      if (ISslStreamFailure* failure = Query<ISslStreamFailure>(kIID_ISslStreamFailure)) {
        failure->GetFailureText(text, sizeof text);
        failure->Release();
      }
      failureText = text;
      handshakeFailed = true;
      return false;
    }
    if (handshaking) return false;
    established = true;
    return true;
  }

  void Drain() {
    if (paused || !tls_) return;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      std::uint32_t count = static_cast<std::uint32_t>(buffer.size());
      if (tls_->Read(buffer.data(), count, &count) != 0 || count == 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(buffer.data(), count);
    }
  }

  std::atomic<int> refs_{1};
  std::mutex streamMutex_;  // the test thread's use of the stream pointers
  INetStream* conn_ = nullptr;
  INetStream* tls_ = nullptr;  // read by notifications; cleared once none can run
  std::mutex mutex_;
  std::string received_;
};

class StreamPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(PeerDir().empty()) << "ZC_PEER_DIR names the servers' folder (run.sh)";
    ASSERT_NE(PeerPort("echo"), 0) << "no ports file in " << PeerDir();
    SetCaFile(PeerDir() + "/ca.pem");
  }
  void TearDown() override { SetCaFile(""); }
};

TEST_F(StreamPeer, VerifiedChannelCarriesBytesAndReportsItsRelease) {
  std::vector<std::string> hosts = {"localhost"};
  if (!UnderWine()) hosts.push_back("127.0.0.1");
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    Client c;
    EXPECT_FALSE(c.Send("x", 1));  // no channel yet
    c.Connect(host, PeerPort("echo"));
    ASSERT_TRUE(WaitUntil([&] { return c.established || c.handshakeFailed; }));
    ASSERT_TRUE(c.established) << c.failureText;
    EXPECT_EQ(c.netConnects.load(), 1);
    EXPECT_EQ(c.netConnectError.load(), 0u);
    ASSERT_TRUE(c.Send("ping", 4));
    ASSERT_TRUE(WaitUntil([&] { return c.ReceivedSize() >= 4; }));
    EXPECT_EQ(c.Received(), "ping");
    EXPECT_EQ(c.closes.load(), 0);
    c.Close();
    EXPECT_EQ(c.closes.load(), 1);
    EXPECT_EQ(c.closeError.load(), 0u);
  }
}

// Every way the channel can fail to come up ends the attempt once, with no
// close report after it.
TEST_F(StreamPeer, RefusedConnections) {
  const std::string dir = PeerDir();
  struct Case {
    const char* what;
    std::string caFile;
    const char* mode;
    bool netUp;          // the transport connected first
    const char* reason;  // the start of the failure text
  } cases[] = {
      {"untrusted chain", "", "echo", true, "certificate verify failed: "},
      {"wrong host name", dir + "/ca.pem", "wrongname", true, "certificate verify failed: "},
      {"unreadable CA file", dir + "/missing.pem", "echo", true, "the TLS connection could not be set up"},
      {"CA file without certificates", dir + "/ports", "echo", true, "the TLS connection could not be set up"},
      {"server hangs up in the handshake", dir + "/ca.pem", "hangup", true,
       "the server closed the connection during the TLS handshake"},
      {"refused port", dir + "/ca.pem", "refused", false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SetCaFile(k.caFile);
    Client c;
    c.Connect("localhost", PeerPort(k.mode));
    if (k.netUp) {
      ASSERT_TRUE(WaitUntil([&] { return c.established || c.handshakeFailed; }));
      EXPECT_FALSE(c.established);
      EXPECT_EQ(c.netConnectError.load(), 0u);
      EXPECT_EQ(c.failureText.rfind(k.reason, 0), 0u) << c.failureText;
    } else {
      ASSERT_TRUE(WaitUntil([&] { return c.netConnects > 0; }));
      EXPECT_EQ(c.netConnectError.load(), kNetErrorRefused);
      EXPECT_FALSE(c.handshakeFailed);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // nothing more may follow
    EXPECT_EQ(c.netConnects.load(), 1);
    EXPECT_EQ(c.closes.load(), 0);
    EXPECT_FALSE(c.Send("x", 1));
    c.Close();
    EXPECT_EQ(c.closes.load(), 0);
  }
}

// However the TLS stream ends, the bytes before the end arrive first and the
// close is reported once: 0 for close_notify, 10053 for anything that does
// not end it properly.
TEST_F(StreamPeer, EachEndOfTheStreamIsReportedOnce) {
  struct Case {
    const char* mode;
    std::uint32_t error;
  } cases[] = {
      {"closenotify", 0}, {"alert", kNetErrorAborted}, {"nottls", kNetErrorAborted}, {"fin", kNetErrorAborted}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    Client c;
    c.Connect("localhost", PeerPort(k.mode));
    ASSERT_TRUE(WaitUntil([&] { return c.closes > 0 || c.handshakeFailed; }));
    EXPECT_TRUE(c.established) << c.failureText;
    EXPECT_EQ(c.Received(), "hello");
    EXPECT_EQ(c.closeError.load(), k.error);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(c.closes.load(), 1);
    EXPECT_FALSE(c.Send("late", 4));
    c.Close();
    EXPECT_EQ(c.closes.load(), 1);  // the release reports nothing more
  }
}

TEST_F(StreamPeer, LargeTransfersBothWays) {
  Client c;
  c.Connect("localhost", PeerPort("echo"));
  ASSERT_TRUE(WaitUntil([&] { return c.established || c.handshakeFailed; }));
  ASSERT_TRUE(c.established) << c.failureText;
  // Far more than the kernel buffers hold: the library keeps what the
  // socket cannot take yet, while the echo comes back.
  std::string sent(24 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 7 + i / 65536) & 0xFF);
  const std::size_t pieces[] = {1, 300, 16384, 16385, 1 << 20};
  std::size_t at = 0;
  for (int i = 0; at < sent.size(); ++i) {
    const std::size_t n = std::min(pieces[i % 5], sent.size() - at);
    ASSERT_TRUE(c.Send(sent.data() + at, n)) << "at " << at;
    at += n;
  }
  ASSERT_TRUE(WaitUntil([&] { return c.ReceivedSize() >= sent.size(); }, 120)) << c.ReceivedSize();
  EXPECT_TRUE(c.Received() == sent);
  EXPECT_EQ(c.closes.load(), 0);
}

// A receiver that stops reading hears again when it asks (RequestRead) and
// when new bytes arrive, and never in a loop meanwhile.
TEST_F(StreamPeer, PausedReceiverIsCalledOnRequestAndOnArrival) {
  Client c;
  c.Connect("localhost", PeerPort("echo"));
  ASSERT_TRUE(WaitUntil([&] { return c.established || c.handshakeFailed; }));
  ASSERT_TRUE(c.established) << c.failureText;
  c.paused = true;
  std::string block(200 * 1024, 'a');
  ASSERT_TRUE(c.Send(block.data(), block.size()));
  ASSERT_TRUE(WaitUntil([&] { return c.readReadies > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int calls = c.readReadies;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(c.readReadies - calls, 2) << "a paused receiver is not to be called in a loop";
  EXPECT_EQ(c.ReceivedSize(), 0u);

  c.paused = false;
  c.RequestRead();
  ASSERT_TRUE(WaitUntil([&] { return c.ReceivedSize() == block.size(); }));

  // Paused again with bytes waiting (few enough for the socket buffers, so
  // the server still reads): the next arrival brings a call.
  c.paused = true;
  const std::string small(8 * 1024, 'b');
  ASSERT_TRUE(c.Send(small.data(), small.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(c.ReceivedSize(), block.size());
  c.paused = false;
  ASSERT_TRUE(c.Send("z", 1));
  ASSERT_TRUE(WaitUntil([&] { return c.ReceivedSize() == block.size() + small.size() + 1; })) << c.ReceivedSize();
}

}  // namespace
