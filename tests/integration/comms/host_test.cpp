// A host that loads the module through its exports talks over TLS to
// `relay serve`: connect, send and receive, state transitions, reconnects,
// the stop protocol and a reconnect storm.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/cab_builder.h"
#include "support/module_host.h"
#include "support/pe_fixture.h"
#include "support/relay_server.h"

namespace {

using namespace std::chrono_literals;
using rctest::Eventually;
using rctest::Module;
using rctest::RecordingHost;
using rctest::RelayServer;

using rctest::TheModule;

class HostTest : public ::testing::Test {
 protected:
  void StartServer(std::vector<std::string> args = {}) {
    ASSERT_TRUE(server.Start(args));
    server.TrustCa();
  }
  IRelayObject* ConnectedComms(RecordingHost& host) {
    IRelayObject* o = TheModule().NewComms();
    o->SetNotify(&host);
    o->Connect("localhost", static_cast<std::uint32_t>(server.Port()));
    EXPECT_TRUE(host.WaitFor("connect", 1));
    return o;
  }
  RelayServer server;
};

TEST_F(HostTest, ConnectSendAndReceiveWithStateTransitions) {
  StartServer();
  RecordingHost host;
  IRelayObject* o = TheModule().NewComms();
  EXPECT_EQ(o->GetState(), kStateIdle);
  o->SetNotify(&host);
  o->Connect("localhost", static_cast<std::uint32_t>(server.Port()));
  EXPECT_EQ(o->GetState(), kStateConnecting);
  ASSERT_TRUE(host.WaitFor("connect", 1));
  EXPECT_EQ(host.Events()[0].value, 0u);
  EXPECT_EQ(o->GetState(), kStateConnected);
  EXPECT_FALSE(o->IsIdleFor(0));

  IXMLParser* doc = TheModule().NewDocument("<msg kind=\"hello\"><item>a &amp; b</item></msg>");
  o->SendXML(17, doc, 1);
  o->SendText(18, "<ping/>");
  TheModule().KillDocument(doc);
  ASSERT_TRUE(server.WaitForLines("<<", 2));
  auto lines = server.Lines();
  EXPECT_EQ(lines[0], "<<17>> <msg kind=\"hello\"><item>a &amp; b</item></msg>");
  EXPECT_EQ(lines[1], "<<18>> <ping/>");
  ASSERT_TRUE(host.WaitFor("message", 2));
  auto events = host.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].value, 17u);
  EXPECT_EQ(events[1].text, "<msg kind=\"hello\"><item>a &amp; b</item></msg>");
  EXPECT_EQ(events[2].value, 18u);
  EXPECT_EQ(events[2].text, "<ping/>");
  // Every callback came on the comms thread, none on ours.
  EXPECT_NE(events[0].thread, std::this_thread::get_id());
  EXPECT_EQ(events[1].thread, events[0].thread);

  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(o->IsIdleFor(10));
  EXPECT_FALSE(o->IsIdleFor(60000));

  o->Disconnect();
  ASSERT_TRUE(host.WaitFor("done", 1));
  EXPECT_EQ(host.Events().back().value, 1u);
  EXPECT_EQ(o->GetState(), kStateIdle);
  TheModule().KillComms(o);
}

TEST_F(HostTest, CompressedRepliesArriveExpanded) {
  StartServer({"--compress"});
  RecordingHost host;
  IRelayObject* o = ConnectedComms(host);
  std::string big = "<data>";
  for (int i = 0; i < 200; ++i) big += "<row n=\"" + std::to_string(i) + "\">repeated text</row>";
  big += "</data>";
  IXMLParser* doc = TheModule().NewDocument(big.c_str());
  o->SendXML(5, doc, 1);
  TheModule().KillDocument(doc);
  ASSERT_TRUE(host.WaitFor("message", 1));
  EXPECT_EQ(host.Events().back().value, 5u);
  EXPECT_EQ(host.Events().back().text, big);
  TheModule().KillComms(o);
}

TEST_F(HostTest, SendBeforeTheConnectionStandsSendsNothing) {
  StartServer();
  RecordingHost host;
  IRelayObject* o = TheModule().NewComms();
  o->SetNotify(&host);
  o->Connect("localhost", static_cast<std::uint32_t>(server.Port()));
  o->SendText(1, "<early/>");
  IXMLParser* doc = TheModule().NewDocument("<early2/>");
  o->SendXML(2, doc, 1);
  TheModule().KillDocument(doc);
  ASSERT_TRUE(host.WaitFor("connect", 1));
  o->SendText(3, "<late/>");
  ASSERT_TRUE(server.WaitForLines("<<", 1));
  std::this_thread::sleep_for(200ms);
  auto lines = server.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "<<3>> <late/>");
  TheModule().KillComms(o);
}

TEST_F(HostTest, ReconnectWhileConnectedGivesANewConnectionWithoutADisconnectEvent) {
  StartServer();
  RecordingHost host;
  IRelayObject* o = ConnectedComms(host);
  o->Connect("localhost", static_cast<std::uint32_t>(server.Port()));
  EXPECT_EQ(o->GetState(), kStateConnecting);
  ASSERT_TRUE(host.WaitFor("connect", 2));
  EXPECT_EQ(o->GetState(), kStateConnected);
  o->SendText(9, "<after/>");
  ASSERT_TRUE(host.WaitFor("message", 1));
  EXPECT_EQ(host.Events().back().text, "<after/>");
  EXPECT_EQ(host.Count("done"), 0u);
  TheModule().KillComms(o);
}

TEST_F(HostTest, AFailedConnectIsReported) {
  // A port that was just free: nothing listens there.
  RelayServer probe;
  ASSERT_TRUE(probe.Start());
  int port = probe.Port();
  probe.Stop();
  RecordingHost host;
  IRelayObject* o = TheModule().NewComms();
  o->SetNotify(&host);
  o->Connect("127.0.0.1", static_cast<std::uint32_t>(port));
  ASSERT_TRUE(host.WaitFor("connect", 1));
  EXPECT_EQ(host.Events()[0].value, 1u);
  EXPECT_EQ(o->GetState(), kStateIdle);
  TheModule().KillComms(o);
}

std::string FloodScript(RelayServer& server) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "7 <f n=\"" + std::to_string(i) + "\"/>\n";
  return server.WriteScript(text);
}

// Drains filter 0 from a host thread until stopped.
class Drainer {
 public:
  Drainer(IRelayObject* o, RecordingHost* host) : o_(o) {
    FilterDescriptor f{};
    f.bActive = 1;
    f.nSize = sizeof(f);
    f.pcNotify = host;
    f.bCatchAll = 1;
    o->SetFilter(0, &f);
    thread_ = std::thread([this] {
      while (!stop_) {
        for (int i = 0; i < 64; ++i) o_->ProcessFilter(0);
        std::this_thread::yield();
      }
    });
  }
  ~Drainer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  IRelayObject* o_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The module's log, in a file of the executable's own. The host controller
// reads RELAYCOMMS_LOG once, when the module first asks it for a sink, and
// every test of the executable may share one process (they do on Windows):
// so the variable is set before the first test, and a ModuleLog reads what
// was written after it was made.
class ModuleLog {
 public:
  ModuleLog() : from_(test_support::ReadFileBytes(Path()).size()) {}
  std::string Text() const { return test_support::ReadFileBytes(Path()).substr(from_); }

  static const std::string& Path() {
    static const std::string path = test_support::MakeTempDir("host-log") + "/module.log";
    return path;
  }

 private:
  std::size_t from_;
};

class ModuleLogFile : public ::testing::Environment {
 public:
  void SetUp() override { rctest::SetTestEnv("RELAYCOMMS_LOG", ModuleLog::Path().c_str()); }
  void TearDown() override {
    rctest::SetTestEnv("RELAYCOMMS_LOG", nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(ModuleLog::Path()).parent_path(), ignored);
  }
};

[[maybe_unused]] const ::testing::Environment* const kModuleLogFile =
    ::testing::AddGlobalTestEnvironment(new ModuleLogFile);

// Kills the object and checks that its comms thread destroyed it and ended
// on its own before the stop returned. A stop that gives up on the thread
// after its 20 polls terminates it instead, and the thread's last line is
// then missing.
void KillExpectingTheThreadToEnd(IRelayObject* o, const ModuleLog& log) {
  TheModule().KillComms(o);
  const std::string text = log.Text();
  const std::size_t threadDone = text.find("\t<IRelayObject> Post Kill Call Done\\n\n");
  const std::size_t stopDone = text.find("\t<IRelayObject> Post Kill Call Done1\\n\n");
  EXPECT_NE(threadDone, std::string::npos) << text;
  EXPECT_NE(stopDone, std::string::npos) << text;
  EXPECT_LT(threadDone, stopDone) << text;
}

TEST_F(HostTest, TheStopProtocolEndsWellWithinItsBoundWhileTheServerFloods) {
  std::string script = FloodScript(server);
  StartServer({"--script", script, "--repeat", "0", "--no-echo"});
  ModuleLog log;
  RecordingHost host;
  IRelayObject* o = TheModule().NewComms();
  Drainer drainer(o, &host);
  o->Connect("localhost", static_cast<std::uint32_t>(server.Port()));
  ASSERT_TRUE(host.WaitFor("fconnect", 1));
  ASSERT_TRUE(host.WaitFor("fmessage", 100));
  drainer.Stop();
  KillExpectingTheThreadToEnd(o, log);
}

TEST_F(HostTest, ReconnectStormWhileTheServerFloods) {
  std::string script = FloodScript(server);
  StartServer({"--script", script, "--repeat", "0", "--no-echo"});
  ModuleLog log;
  RecordingHost host;
  IRelayObject* o = TheModule().NewComms();
  Drainer drainer(o, &host);
  std::uint32_t port = static_cast<std::uint32_t>(server.Port());
  std::thread second([&] {
    for (int i = 0; i < 20; ++i) {
      o->Connect("localhost", port);
      std::this_thread::sleep_for(std::chrono::milliseconds(7 * (i % 5)));
    }
  });
  for (int i = 0; i < 20; ++i) {
    o->Connect("localhost", port);
    IXMLParser* doc = TheModule().NewDocument("<storm/>");
    o->SendXML(3, doc, 1);
    TheModule().KillDocument(doc);
    (void)o->GetState();
    std::this_thread::sleep_for(std::chrono::milliseconds(11 * (i % 4)));
  }
  second.join();
  // After the last request the last connection stands and messages flow.
  // (GetState is not asked: under a flood that outpaces the drain, the
  // connect event itself can be overwritten in the filter queue, and the
  // state then stays 1 until the next connection event.)
  std::this_thread::sleep_for(300ms);
  std::size_t before = host.Count("fmessage");
  ASSERT_TRUE(host.WaitFor("fmessage", before + 50));
  drainer.Stop();
  KillExpectingTheThreadToEnd(o, log);
  for (auto& e : host.Events())
    if (e.what == "fconnect") {
      EXPECT_EQ(e.value, 0u);
    }
}

}  // namespace
