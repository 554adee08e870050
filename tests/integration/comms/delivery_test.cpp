// What the server sends reaches the host whole and in order, at the host's
// pace: bursts through the callback object and through a filter, a close
// right behind a burst, and a host that stops draining under a flood.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "soak_wire.h"
#include "support/module_host.h"
#include "support/relay_server.h"
#include "support/resident_memory.h"

namespace {

using namespace std::chrono_literals;
using rctest::Eventually;
using rctest::Module;
using rctest::RecordingHost;
using rctest::RelayServer;

using rctest::TheModule;

// Drains filter 0 on a host thread, as a host that uses filters does.
class Drainer {
 public:
  explicit Drainer(IRelayObject* o)
      : thread_([this, o] {
          while (!stop_) {
            if (paused_) {
              std::this_thread::sleep_for(1ms);
              continue;
            }
            o->ProcessFilter(0);
          }
        }) {}
  ~Drainer() { Stop(); }
  void Pause(bool p) { paused_ = p; }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false}, paused_{false};
  std::thread thread_;
};

FilterDescriptor CatchAll(IRelayNotify* notify) {
  FilterDescriptor f{};
  f.bActive = 1;
  f.nSize = sizeof f;
  f.pcNotify = notify;
  f.bCatchAll = 1;
  return f;
}

// The number in "<m><n>K</n></m>", or -1.
long Number(const std::string& text) {
  long n = -1;
  std::size_t at = text.find("<n>");
  if (at != std::string::npos) std::sscanf(text.c_str() + at, "<n>%ld</n>", &n);
  return n;
}

using test_support::ResidentBytes;

class DeliveryTest : public ::testing::Test {
 protected:
  void StartServer(std::vector<std::string> args) {
    ASSERT_TRUE(server.Start(args));
    server.TrustCa();
  }
  RelayServer server;
};

// 5,000 messages and then the server's close, far more than any ring holds:
// every message arrives, in order, the close after the last of them, and the
// state is 0 once the close is reported.
TEST_F(DeliveryTest, ABurstAndItsCloseArriveWholeAndInOrder) {
  const int kBurst = 5000;
  std::string script;
  for (int i = 0; i < kBurst; ++i) script += "21 <m><n>" + std::to_string(i) + "</n></m>\n";
  script += "close\n";
  StartServer({"--script", server.WriteScript(script), "--no-echo"});
  struct Case {
    const char* what;
    bool filter;
  } cases[] = {{"callback object", false}, {"catch-all filter", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingHost host;
    IRelayObject* o = TheModule().NewComms();
    FilterDescriptor f = CatchAll(&host);
    std::unique_ptr<Drainer> drainer;
    if (c.filter) {
      o->SetFilter(0, &f);
      drainer = std::make_unique<Drainer>(o);
    } else {
      o->SetNotify(&host);
    }
    o->Connect(rctest::TlsLoopbackHost(), static_cast<std::uint32_t>(server.Port()));
    const char* done = c.filter ? "fdisconnect" : "done";
    ASSERT_TRUE(host.WaitFor(done, 1, 120s)) << host.Events().size() << " events so far";
    EXPECT_EQ(o->GetState(), kStateIdle);
    auto events = host.Events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kBurst + 2));
    EXPECT_EQ(events.front().what, c.filter ? "fconnect" : "connect");
    EXPECT_EQ(events.front().value, 0u);
    EXPECT_EQ(events.back().what, done);
    EXPECT_EQ(events.back().value, 1u);
    for (int i = 0; i < kBurst; ++i) {
      const auto& e = events[static_cast<std::size_t>(i) + 1];
      ASSERT_EQ(e.what, c.filter ? "fmessage" : "message") << i;
      ASSERT_EQ(e.value, 21u) << i;
      ASSERT_EQ(Number(e.text), i);
    }
    if (drainer) drainer->Stop();
    TheModule().KillComms(o);
  }
}

// A flood of numbered messages while the host stops draining for a few
// seconds: nothing is lost or reordered, and the module holds the server
// back instead of buffering the flood.
TEST_F(DeliveryTest, AHostThatStopsDrainingUnderAFloodLosesNothing) {
  StartServer({"--soak", "100000000", "--soak-cut-every", "0", "--soak-seed", "5"});
  RecordingHost host;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> wrong{false};
  std::string firstWrong;
  host.onEvent = [&](const rctest::HostEvent& e) {
    if (e.what != "fmessage") return;
    // The module writes an empty element short: compare numbers, and the
    // whole text where it has content.
    unsigned long long conn = 0, seq = 0;
    bool empty = e.text.size() > 2 && e.text.compare(e.text.size() - 2, 2, "/>") == 0;
    bool same = std::sscanf(e.text.c_str(), "<m c=\"%llu\" s=\"%llu\"", &conn, &seq) == 2 && conn == 1 &&
                seq == next && (empty || e.text == relay::soak::DataPayload(1, next));
    if (!wrong && !same) {
      firstWrong = "at " + std::to_string(next.load()) + ": " + e.text.substr(0, 60);
      wrong = true;
    }
    ++next;
  };
  IRelayObject* o = TheModule().NewComms();
  FilterDescriptor f = CatchAll(&host);
  o->SetFilter(0, &f);
  Drainer drainer(o);
  o->Connect(rctest::TlsLoopbackHost(), static_cast<std::uint32_t>(server.Port()));
  ASSERT_TRUE(Eventually([&] { return next >= 20000; }, 120s)) << next << " " << firstWrong;
  drainer.Pause(true);
  std::this_thread::sleep_for(200ms);  // the drain in flight ends
  const std::uint64_t paused = next;
  const std::uint64_t rssBefore = ResidentBytes();
  std::this_thread::sleep_for(3s);
  const std::uint64_t rssAfter = ResidentBytes();
  EXPECT_EQ(next.load(), paused) << "delivered while nobody drained";
  drainer.Pause(false);
  ASSERT_TRUE(Eventually([&] { return next >= paused + 20000; }, 120s)) << next;
  drainer.Stop();
  TheModule().KillComms(o);
  EXPECT_FALSE(wrong) << firstWrong;
  EXPECT_EQ(host.Count("fdisconnect"), 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The server sends hundreds of thousands of messages a second when let:
  // three seconds of flood would be hundreds of megabytes if the module
  // kept reading. The rings and the library's buffers are a few megabytes.
  EXPECT_LT(rssAfter, rssBefore + 32u * 1024 * 1024) << rssBefore << " -> " << rssAfter;
#else
  (void)rssBefore;
  (void)rssAfter;
#endif
}

}  // namespace
