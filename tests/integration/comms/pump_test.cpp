// The pump and the comms thread driven from inside the process (the core is
// linked into the test), where a test can move the tick count, watch the log
// and hold the object's locks: one event per step, the connect time-out, a
// kill during a pending connect, and a socket replaced or disconnected while
// its connect notification is in flight.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "comms/CIRelayObject.h"
#include "comms/CIZELCommsHandler.h"
#include "module/comms_thread.h"
#include "platform/tick.h"
#include "support/module_host.h"
#include "support/relay_server.h"
#include "support/sockets.h"

namespace {

using namespace std::chrono_literals;
using rctest::Eventually;
using rctest::RecordingHost;
using rctest::RelayServer;

// Keeps every line; a test may block the thread that logs a given line.
class Sink final : public ILogSink {
 public:
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override {
    return relaycomms::kResultNotImplemented;
  }
  std::uint32_t RC_STDCALL AddRef() override { return 0; }
  std::uint32_t RC_STDCALL Release() override { return 0; }
  std::int32_t RC_STDCALL WriteText(std::uint32_t, const char* text) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(text);
      hook = hook_;
    }
    changed_.notify_all();
    if (hook) hook(text);
    return 0;
  }
  std::int32_t RC_STDCALL WriteXml(std::uint32_t, IXMLParser*) override { return 0; }

  void SetHook(std::function<void(const std::string&)> h) {
    std::lock_guard<std::mutex> g(lock_);
    hook_ = std::move(h);
  }
  std::size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    std::size_t n = 0;
    for (auto& l : lines_)
      if (l == text) ++n;
    return n;
  }
  bool WaitFor(const std::string& text, std::size_t count, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, timeout, [&] {
      std::size_t n = 0;
      for (auto& l : lines_)
        if (l == text) ++n;
      return n >= count;
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> hook_;
};

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogSink(&sink); }
  void TearDown() override {
    sink.SetHook(nullptr);
    SetLogSink(nullptr);
    ResetTickCountForTest();
  }
  void StartServer(std::vector<std::string> args = {}) {
    ASSERT_TRUE(server.Start(args));
    server.TrustCa();
  }
  // Pumps by hand until `done` holds.
  template <typename F>
  bool PumpUntil(CIRelayObject& o, F done, std::chrono::milliseconds timeout = 15s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      o.OnTick2();
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // The comms thread destroyed its object itself before the stop returned.
  // A stop that had to give up on the thread after its polls terminates it,
  // and the thread's last line is then missing.
  void ExpectTheThreadEndedOnItsOwn() {
    auto lines = sink.Lines();
    auto at = [&](const std::string& t) { return std::find(lines.begin(), lines.end(), t) - lines.begin(); };
    EXPECT_EQ(sink.Count("<IRelayObject> Post Kill Call Done\n"), 1u);
    EXPECT_LT(at("<IRelayObject> Post Kill Call Done\n"), at("<IRelayObject> Post Kill Call Done1\n"));
  }
  static int ReceivedWaiting(CIRelayObject& o) {
    CIZELCommsHandler* s = o.m_pcSocket;
    if (s == nullptr) return 0;
    CriticalSectionLock lock(&s->m_csReceive);
    int n = 0;
    for (const auto& f : s->m_bReceivedFull) n += f.load();
    return n;
  }
  Sink sink;
  RelayServer server;
};

TEST_F(PumpTest, OneEventPerPumpStep) {
  std::string script = server.WriteScript("4 <a/>\n4 <b/>\n4 <c/>\n4 <d/>\n4 <e/>\n");
  StartServer({"--script", script, "--no-echo"});
  RecordingHost host;
  CIRelayObject o;
  o.SetNotify(&host);
  o.Connect("localhost", static_cast<std::uint32_t>(server.Port()));
  EXPECT_EQ(o.GetState(), kStateConnecting);
  ASSERT_TRUE(PumpUntil(o, [&] { return host.Count("connect") == 1; }));
  EXPECT_EQ(o.GetState(), kStateConnected);
  // Once all five have arrived, the next step takes them over (and may hand
  // out the first); after that every step hands out exactly one.
  ASSERT_TRUE(Eventually([&] { return o.m_pcSocket->m_nReceived + ReceivedWaiting(o) == 5; }));
  o.OnTick2();
  std::size_t delivered = host.Count("message");
  EXPECT_LE(delivered, 1u);
  const char* expected[] = {"<a/>", "<b/>", "<c/>", "<d/>", "<e/>"};
  while (delivered < 5) {
    o.OnTick2();
    ASSERT_EQ(host.Count("message"), delivered + 1);
    ++delivered;
  }
  o.OnTick2();
  EXPECT_EQ(host.Count("message"), 5u);
  auto events = host.Events();
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(events[k + 1].value, 4u);
    EXPECT_EQ(events[k + 1].text, expected[k]);
  }
  EXPECT_EQ(o.m_pcSocket->m_nReceived, 5u);
  EXPECT_EQ(sink.Count("Revieved XML XML\n"), 5u);
}

#ifndef _WIN32
// Its queue is filled with POSIX non-blocking connects.
// A listener whose queue is full: a further connect never gets its
// transport up, as with a server that does not answer.
class StuckListener {
 public:
  StuckListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~StuckListener() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(PumpTest, ConnectTimeOutAfterTwentyFiveSecondsOfTicks) {
  StuckListener stuck;
  RecordingHost host;
  CIRelayObject o;
  o.SetNotify(&host);
  o.Connect("127.0.0.1", static_cast<std::uint32_t>(stuck.Port()));
  o.OnTick2();
  ASSERT_NE(o.m_pcSocket, nullptr);
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(o.m_pcSocket->m_bNetConnected) << "the listener let the transport up";
  AdvanceTickCountForTest(24000);
  o.OnTick2();
  EXPECT_EQ(sink.Count("Socket connect timeout!\n"), 0u);
  AdvanceTickCountForTest(1500);
  o.OnTick2();  // the time-out fires
  EXPECT_EQ(sink.Count("Socket connect timeout!\n"), 1u);
  EXPECT_EQ(o.GetState(), kStateConnecting);
  o.OnTick2();  // the failure is queued
  EXPECT_TRUE(host.Events().empty());
  o.OnTick2();  // and delivered
  auto events = host.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].what, "connect");
  EXPECT_EQ(events[0].value, 1u);
  EXPECT_EQ(o.GetState(), kStateIdle);
  // Once per connect.
  AdvanceTickCountForTest(60000);
  o.OnTick2();
  o.OnTick2();
  EXPECT_EQ(sink.Count("Socket connect timeout!\n"), 1u);
  EXPECT_EQ(host.Events().size(), 1u);
}

#endif  // _WIN32

// TCP comes up (the kernel accepts into the backlog) but nobody speaks TLS:
// the time-out covers the unfinished handshake too.
TEST_F(PumpTest, AHandshakeThatNeverEndsTimesOut) {
  int port = 0;
  rctest::sockets::Handle fd = rctest::sockets::ListenLoopback(&port);
  ASSERT_NE(fd, rctest::sockets::kNone);
  RecordingHost host;
  CIRelayObject o;
  o.SetNotify(&host);
  o.Connect("127.0.0.1", static_cast<std::uint32_t>(port));
  o.OnTick2();
  ASSERT_TRUE(Eventually([&] { return o.m_pcSocket->m_bNetConnected.load() == 1; }));
  AdvanceTickCountForTest(kConnectTimeoutMs + 1000);
  ASSERT_TRUE(PumpUntil(o, [&] { return host.Count("connect") == 1; }));
  EXPECT_EQ(sink.Count("Socket connect timeout!\n"), 1u);
  EXPECT_EQ(host.Events()[0].value, 1u);
  EXPECT_EQ(o.GetState(), kStateIdle);
  rctest::sockets::Close(fd);
}

// Connect and Disconnect before the next step: the disconnect wins, whatever
// stage the connection has reached when the step closes it.
TEST_F(PumpTest, ConnectThenDisconnectInOneStep) {
  StartServer();
  RecordingHost host;
  CIRelayObject o;
  o.SetNotify(&host);
  o.Connect(rctest::TlsLoopbackHost(), static_cast<std::uint32_t>(server.Port()));
  o.Disconnect();
  ASSERT_TRUE(PumpUntil(o, [&] { return !host.Events().empty(); }));
  // Steps for a while longer: no connection comes up afterwards.
  auto end = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < end) {
    o.OnTick2();
    std::this_thread::sleep_for(2ms);
  }
  auto events = host.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].what, "connect");
  EXPECT_EQ(events[0].value, 1u);
  EXPECT_EQ(o.GetState(), kStateIdle);
}

// A host that had not taken anything asks for a new connection: the old
// one's messages all reach it first, then the new connection's.
TEST_F(PumpTest, AReplacedSocketsMessagesAreTakenOverFirst) {
  std::string script;
  for (int i = 0; i < 300; ++i) script += "21 <m><n>" + std::to_string(i) + "</n></m>\n";
  StartServer({"--script", server.WriteScript(script), "--no-echo"});
  RecordingHost host;
  CIRelayObject o;
  o.Connect(rctest::TlsLoopbackHost(), static_cast<std::uint32_t>(server.Port()));
  // No callback object: the event ring fills (connect event and 199
  // messages) and the rest wait in the socket.
  ASSERT_TRUE(PumpUntil(o, [&] { return ReceivedWaiting(o) == 101; }));
  CIZELCommsHandler* first = o.m_pcSocket;
  o.Connect(rctest::TlsLoopbackHost(), static_cast<std::uint32_t>(server.Port()));
  for (int i = 0; i < 5; ++i) o.OnTick2();
  EXPECT_EQ(o.m_pcSocket, first) << "replaced with its messages still waiting";
  o.SetNotify(&host);
  ASSERT_TRUE(PumpUntil(
      o, [&] { return host.Count("message") == 600; }, 60s));
  auto events = host.Events();
  ASSERT_EQ(events.size(), 602u);
  for (std::size_t half = 0; half < 2; ++half) {
    const std::size_t at = half * 301;
    EXPECT_EQ(events[at].what, "connect");
    EXPECT_EQ(events[at].value, 0u);
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(events[at + 1 + static_cast<std::size_t>(i)].text, "<m><n>" + std::to_string(i) + "</n></m>")
          << half << " " << i;
  }
}

// A fault inside a step is logged with that step's own line, and the steps
// after it still run in the same pump call: here the host's callback of
// step 1 throws, and step 5 still handles the pending connect request.
TEST_F(PumpTest, AFaultingStepIsLoggedAsItsOwnAndTheLaterStepsStillRun) {
  RecordingHost host;
  host.onEvent = [](const rctest::HostEvent&) { throw std::runtime_error("host fault"); };
  CIRelayObject o;
  o.SetNotify(&host);
  ASSERT_TRUE(o.QueueConnectEvent(0));
  o.m_bConnectRequest = 1;
  o.m_bKilling = 1;  // step 5 then only logs, so no socket is made
  o.OnTick2();
  EXPECT_EQ(host.Count("connect"), 1u);
  auto lines = sink.Lines();
  auto at = [&](const std::string& t) { return std::find(lines.begin(), lines.end(), t) - lines.begin(); };
  const std::string fault = "GP in CIRelayObject::OnTick2 Part 1\n";
  EXPECT_EQ(sink.Count(fault), 1u);
  ASSERT_EQ(sink.Count("No More Sockets\n"), 1u);
  EXPECT_LT(at("<CIRelayObject.h> OnInternalConnect\n"), at(fault));
  EXPECT_LT(at(fault), at("No More Sockets\n"));
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("GP in", 0) == 0, line == fault) << line;
}

TEST_F(PumpTest, KillDuringAPendingConnectOpensNoMoreSockets) {
  StartServer();
  RecordingHost host;
  CIRelayObject* o = StartCommsThread();
  ASSERT_NE(o, nullptr);
  std::mutex m;
  std::condition_variable cv;
  bool inCallback = false, release = false;
  host.onEvent = [&](const rctest::HostEvent& e) {
    if (e.what != "connect") return;
    std::unique_lock<std::mutex> g(m);
    inCallback = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  };
  o->SetNotify(&host);
  o->Connect("localhost", static_cast<std::uint32_t>(server.Port()));
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, 15s, [&] { return inCallback; }));
  }
  // The comms thread is inside the step's callback: a connect request and
  // the kill both land before that step reaches its connect part.
  o->Connect("localhost", static_cast<std::uint32_t>(server.Port()));
  std::thread killer([o] { StopCommsThread(o); });
  ASSERT_TRUE(Eventually([&] { return o->m_bKilling.load() == 1; }));
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  killer.join();
  EXPECT_EQ(sink.Count("No More Sockets\n"), 1u);
  EXPECT_EQ(sink.Count("Attempting to Connect...\n"), 1u);
  auto lines = sink.Lines();
  auto at = [&](const std::string& t) { return std::find(lines.begin(), lines.end(), t) - lines.begin(); };
  EXPECT_LT(at("<IRelayObject> Post Kill Call Base1\n"), at("<IRelayObject> Post Kill Call\n"));
  EXPECT_LT(at("<IRelayObject> Post Kill Call Done\n"), at("<IRelayObject> Post Kill Call Done1\n"));
  EXPECT_EQ(sink.Count("Kill Comms Start Fin\n"), 1u);
  EXPECT_EQ(g_pcCommsObject.load(), nullptr);
}

TEST_F(PumpTest, ASocketReplacedWhileItsConnectNotificationIsInFlight) {
  StartServer();
  RecordingHost host;
  CIRelayObject* o = StartCommsThread();
  ASSERT_NE(o, nullptr);
  o->SetNotify(&host);
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  int onConnected = 0;
  // The first socket's connect notification is held on its own thread, just
  // before it would take the message lock, until the pump has replaced that
  // socket and begun to destroy it.
  sink.SetHook([&](const std::string& line) {
    if (line != "\nOnConnected\n") return;
    std::unique_lock<std::mutex> g(m);
    if (++onConnected != 1) return;
    held = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  });
  std::uint32_t port = static_cast<std::uint32_t>(server.Port());
  o->Connect("localhost", port);
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, 15s, [&] { return held; }));
  }
  o->Connect("localhost", port);
  ASSERT_TRUE(sink.WaitFor("Attempting to Connect...\n", 2));
  // Give the pump time to reach the old socket's destruction, which waits
  // for the held notification.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  // The new socket connects; the stale notification queued nothing.
  ASSERT_TRUE(host.WaitFor("connect", 1, 15s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host.Count("connect"), 1u);
  EXPECT_EQ(host.Events()[0].value, 0u);
  EXPECT_EQ(o->GetState(), kStateConnected);
  o->SendText(2, "<still/>");
  ASSERT_TRUE(server.WaitForLines("<<2>> <still/>", 1));
  sink.SetHook(nullptr);
  StopCommsThread(o);
  ExpectTheThreadEndedOnItsOwn();
}

TEST_F(PumpTest, ADisconnectWhileTheConnectNotificationIsInFlight) {
  StartServer();
  RecordingHost host;
  CIRelayObject* o = StartCommsThread();
  ASSERT_NE(o, nullptr);
  o->SetNotify(&host);
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  int onConnected = 0;
  // The connect notification has marked the socket connected and is held
  // just before it takes the message lock, while the pump closes that socket.
  sink.SetHook([&](const std::string& line) {
    if (line != "\nOnConnected\n") return;
    std::unique_lock<std::mutex> g(m);
    if (++onConnected != 1) return;
    held = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  });
  std::uint32_t port = static_cast<std::uint32_t>(server.Port());
  o->Connect("localhost", port);
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, 15s, [&] { return held; }));
  }
  o->Disconnect();
  ASSERT_TRUE(sink.WaitFor("SSLSocket::Close\n", 1, 5s));
  // The close waits for the held notification. The message lock must be free
  // meanwhile: a host thread can still ask for the state.
  auto state = std::async(std::launch::async, [o] { return o->GetState(); });
  bool answered = state.wait_for(5s) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  if (!answered) {
    // The pump holds the lock the notification needs: neither thread can be
    // stopped any more, so the process cannot wind down.
    std::fprintf(stderr, "pump closed the socket under the message lock: deadlock\n");
    std::fflush(stderr);
    server.Stop();
    std::_Exit(1);
  }
  EXPECT_NE(state.get(), kStateConnected);
  // The close completes and the object ends idle.
  EXPECT_TRUE(Eventually([&] { return o->GetState() == kStateIdle; }));
  // The object connects and sends again afterwards.
  sink.SetHook(nullptr);
  o->Connect("localhost", port);
  ASSERT_TRUE(Eventually([&] { return o->GetState() == kStateConnected; }));
  o->SendText(4, "<again/>");
  ASSERT_TRUE(server.WaitForLines("<<4>> <again/>", 1));
  StopCommsThread(o);
  ExpectTheThreadEndedOnItsOwn();
}

}  // namespace
