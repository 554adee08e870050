// The notification sink's handshake and drain logic against a scripted TLS
// stream, so each library event can be replayed exactly.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "net/CSslSockNotify.h"
#include "net/StreamSocket.h"

namespace {

class FakeTls final : public INetStream, public ISslStreamControl, public ISslStreamPending {
 public:
  std::uint32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) override {
    if (iid == kIID_ISslStreamControl) {
      *out = static_cast<ISslStreamControl*>(this);
      return 0;
    }
    if (iid == kIID_ISslStreamPending) {
      *out = static_cast<ISslStreamPending*>(this);
      return 0;
    }
    return kStreamNoInterface;
  }
  std::uint32_t RC_STDCALL AddRef() override { return 1; }
  std::uint32_t RC_STDCALL Release() override { return 1; }
  std::uint32_t RC_STDCALL Read(void*, std::uint32_t, std::uint32_t* n) override {
    *n = 0;
    return 0;
  }
  std::uint32_t RC_STDCALL Write(const void*, std::uint32_t, std::uint32_t*) override { return 0; }
  std::uint32_t RC_STDCALL Open(std::uintptr_t) override { return 0; }
  std::uint32_t RC_STDCALL Connect() override { return 0; }
  std::uint32_t RC_STDCALL Reserved() override { return 0; }
  std::uint32_t RC_STDCALL IsHandshaking() override { return handshaking; }
  std::uint32_t RC_STDCALL HandshakeStep() override {
    ++steps;
    if (stepFails) return kStreamFailed;
    if (stepsToFinish > 0 && --stepsToFinish == 0) handshaking = 0;
    return 0;
  }
  std::uint32_t RC_STDCALL GetPending(std::uint32_t* count) override {
    *count = pending;
    return 0;
  }

  std::uint32_t handshaking = 1;
  int stepsToFinish = 1;  // steps until the handshake is complete
  bool stepFails = false;
  std::uint32_t pending = 0;
  int steps = 0;
};

// A connection stream whose Connect runs `during` before it answers "not yet
// established", as the library's own thread may run a whole handshake while
// the owner's call is still returning.
class FakeConn final : public INetStream {
 public:
  std::uint32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override { return kStreamNoInterface; }
  std::uint32_t RC_STDCALL AddRef() override { return 1; }
  std::uint32_t RC_STDCALL Release() override { return 1; }
  std::uint32_t RC_STDCALL Read(void*, std::uint32_t, std::uint32_t*) override { return kStreamFailed; }
  std::uint32_t RC_STDCALL Write(const void*, std::uint32_t, std::uint32_t*) override { return kStreamFailed; }
  std::uint32_t RC_STDCALL Open(std::uintptr_t) override { return 0; }
  std::uint32_t RC_STDCALL Connect() override {
    if (during) during();
    return kStreamPending;
  }
  std::function<void()> during;
};

class EventLog : public SSLSocket {
 public:
  explicit EventLog(FakeTls* tls) { m_pcSslStream = static_cast<INetStream*>(tls); }
  ~EventLog() override {
    m_pcSslStream = nullptr;
    m_pcStream = nullptr;
  }
  void UseConnection(FakeConn* conn) { m_pcStream = conn; }
  void OnReceive(std::uint32_t e) override {
    events.push_back("receive " + std::to_string(e));
    if (receiveTakes && tls()->pending) tls()->pending -= std::min(receiveTakes, tls()->pending);
  }
  void OnSend(std::uint32_t e) override { events.push_back("send " + std::to_string(e)); }
  void OnConnect(std::uint32_t e) override { events.push_back("connect " + std::to_string(e)); }
  void OnClose(std::uint32_t e) override { events.push_back("close " + std::to_string(e)); }
  FakeTls* tls() { return static_cast<FakeTls*>(static_cast<INetStream*>(m_pcSslStream)); }

  std::vector<std::string> events;
  std::uint32_t receiveTakes = 0;
};

using Events = std::vector<std::string>;

struct Rig {
  FakeTls tls;
  EventLog socket{&tls};
  INetStreamNotify* sink = nullptr;
  Rig() { socket.GetSockNotify(&sink); }
  ~Rig() { sink->Release(); }
};

TEST(SslSockNotify, HandshakeEndingOnWriteReadyConnectsThenSends) {
  Rig r;
  r.tls.stepsToFinish = 2;
  r.sink->OnWriteReady();  // first step: more to come
  EXPECT_TRUE(r.socket.events.empty());
  r.sink->OnWriteReady();  // ends the handshake
  EXPECT_EQ(r.socket.events, (Events{"connect 0"}));
  EXPECT_EQ(r.socket.m_bConnected.load(), 1);
  r.sink->OnWriteReady();
  EXPECT_EQ(r.socket.events, (Events{"connect 0", "send 0"}));
  EXPECT_EQ(r.tls.steps, 2);
}

TEST(SslSockNotify, HandshakeEndingOnReadReadyDeliversWaitingData) {
  Rig r;
  r.tls.pending = 100;
  r.socket.receiveTakes = 100;
  r.sink->OnReadReady();
  EXPECT_EQ(r.socket.events, (Events{"connect 0", "receive 0"}));
  // Without data waiting the event ends with the connect.
  Rig quiet;
  quiet.sink->OnReadReady();
  EXPECT_EQ(quiet.socket.events, (Events{"connect 0"}));
}

TEST(SslSockNotify, DrainStopsWhenTheReceiverTakesNothing) {
  Rig r;
  r.tls.handshaking = 0;
  r.tls.pending = 500;
  r.sink->OnReadReady();
  EXPECT_EQ(r.socket.events, (Events{"receive 0", "receive 0"}));
  // A receiver that takes part each time is called until nothing waits.
  Rig partial;
  partial.tls.handshaking = 0;
  partial.tls.pending = 500;
  partial.socket.receiveTakes = 200;
  partial.sink->OnReadReady();
  EXPECT_EQ(partial.socket.events, (Events{"receive 0", "receive 0", "receive 0"}));
}

TEST(SslSockNotify, FailedStepBeforeAndAfterEstablishment) {
  {
    Rig r;
    r.tls.stepFails = true;
    r.sink->OnReadReady();
    r.sink->OnWriteReady();
    EXPECT_EQ(r.socket.events, (Events{"connect 10061", "connect 10061"}));
  }
  {
    Rig r;  // established, then a step fails (renegotiation, say)
    r.socket.m_bConnected = 1;
    r.tls.stepFails = true;
    r.sink->OnReadReady();
    EXPECT_EQ(r.socket.events, (Events{"receive 0"}));
    EXPECT_EQ(r.socket.m_bConnected.load(), 0);
    r.socket.m_bConnected = 1;
    r.sink->OnWriteReady();
    EXPECT_EQ(r.socket.events, (Events{"receive 0", "send 0"}));
    EXPECT_EQ(r.socket.m_bConnected.load(), 0);
  }
}

TEST(SslSockNotify, TransportCloseDuringAndAfterHandshake) {
  {
    Rig r;
    r.sink->OnNetClose(0);
    EXPECT_EQ(r.socket.events, (Events{"connect 10061"}));
    EXPECT_EQ(r.tls.steps, 1);
  }
  {
    Rig r;
    r.tls.handshaking = 0;
    r.tls.pending = 10;
    r.socket.receiveTakes = 10;
    r.sink->OnNetClose(10054);
    EXPECT_EQ(r.socket.events, (Events{"receive 0", "close 10054"}));
  }
}

// The handshake ends on the library's thread before the owner's Connect has
// returned: the connection must stay established, or every read is refused
// and the socket waits for ever for data it will never take.
TEST(SslSockNotify, AHandshakeThatEndsBeforeConnectReturnsStaysConnected) {
  Rig r;
  FakeConn conn;
  conn.during = [&] { r.sink->OnWriteReady(); };
  r.socket.UseConnection(&conn);
  EXPECT_FALSE(r.socket.Connect("host", 1));
  EXPECT_EQ(r.socket.events, (Events{"connect 0"}));
  EXPECT_EQ(r.socket.m_bConnected.load(), 1);
}

TEST(SslSockNotify, NetConnectSetsTheTransportFlagOrReportsTheError) {
  Rig ok;
  ok.sink->OnNetConnect(0);
  EXPECT_EQ(ok.socket.m_bNetConnected.load(), 1);
  EXPECT_TRUE(ok.socket.events.empty());
  Rig failed;
  failed.sink->OnNetConnect(10060);
  EXPECT_EQ(failed.socket.m_bNetConnected.load(), 0);
  EXPECT_EQ(failed.socket.events, (Events{"connect 10060"}));
}

}  // namespace
