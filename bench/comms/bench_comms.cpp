// Messages per second from `relay serve` to a host that loads the module
// through its exports, with a catch-all filter drained by ProcessFilter on a
// host thread and through the callback object, beside the transport's own
// rate in the same run: the packet socket alone, receiving the same flood
// into OnReceivedXML. The server floods small messages for as long as the
// client stays. Each end-to-end figure carries its ratio to the transport's
// (targets: 0.5x for the filter, 0.25x for the callback object).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/log.h"
#include "net/CXMLActiveSocket.h"
#include "support/module_host.h"
#include "support/relay_server.h"
#include "xml/CXMLParser.h"

namespace {

using namespace std::chrono_literals;

// Stands in for the host on both delivery paths. The counters are atomic because callbacks may
// arrive on another thread than the one that samples them.
class CountingHost final : public IRelayNotify {
 public:
  std::int32_t QueryInterface(const relaycomms::Guid&, void**) override {
    return relaycomms::kResultNotImplemented;
  }
  // The host lives on the benchmark's stack, so counting references would serve no purpose. It has
  // to outlive its use by the comms object.
  std::uint32_t AddRef() override { return 0; }
  std::uint32_t Release() override { return 0; }
  std::int32_t OnWebPage(const std::uint8_t*, std::uint32_t) override { return 0; }
  std::int32_t OnMessage(std::uint32_t, IXMLParser*) override {
    ++messages;
    return 0;
  }
  std::int32_t OnConnect(std::uint32_t r) override {
    // Zero is the success code; any other result leaves the flag unset and the benchmark waiting
    // until its deadline.
    if (r == 0) connected = true;
    return 0;
  }
  std::int32_t OnDone(std::uint32_t) override { return 0; }
  std::int32_t OnWebProgress(relaycomms::rc_bool, std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t OnReserved() override { return 0; }
  std::int32_t OnFilterMessage(std::uint32_t, std::uint32_t, IXMLParser* m) override {
    // Read the message as a host would.
    if (m != nullptr && m->GetDWordDefault("X/m/n", 0xFFFFFFFFu) != 0xFFFFFFFFu) ++messages;
    return 0;
  }
  std::int32_t OnFilterConnect(std::uint32_t, std::uint32_t r) override {
    if (r == 0) connected = true;
    return 0;
  }
  std::int32_t OnFilterDisconnect(std::uint32_t, std::uint32_t) override { return 0; }

  std::atomic<std::uint64_t> messages{0};
  std::atomic<bool> connected{false};
};

// Owns the server for one benchmark. It is declared first there, so it is destroyed last, after
// the client side has been shut down.
struct Flood {
  rctest::RelayServer server;
  bool Start() {
    std::string text;
    // Fifty script lines with n running from 0 to 49. None of these values equals 0xFFFFFFFF,
    // which OnFilterMessage uses to recognise a missing attribute.
    for (int i = 0; i < 50; ++i) text += "7 <m n=\"" + std::to_string(i) + "\">small message</m>\n";
    std::string script = server.WriteScript(text);
    if (!server.Start({"--script", script, "--repeat", "0", "--no-echo"})) return false;
    server.TrustCa();
    return true;
  }
};

rctest::Module& TheModule() {
  // Loaded on first use and then shared by the two end-to-end benchmarks, so loading happens once.
  static rctest::Module m;
  return m;
}

// The transport's rate of this run, for the ratios of the other two.
double g_transportRate = 0;

void Ratio(benchmark::State& state, double rate) {
  // A run at 400,000 messages a second against a transport rate of 800,000 reports 0.5. If the
  // transport benchmark was filtered out, the rate is still 0 and the counter is omitted.
  if (g_transportRate > 0) state.counters["x_transport"] = rate / g_transportRate;
}

class CountingSocket : public CXMLActiveSocket {
 public:
  // Called from this class's destructor, while its overrides and counters still exist; once the
  // base destructor runs, they are gone.
  ~CountingSocket() override { ReleaseStreams(); }
  // Relaxed order is enough, since the count is a bare tally and no other data is read on the
  // strength of it.
  void OnReceivedXML(std::uint32_t, CXMLParser*&) override { count.fetch_add(1, std::memory_order_relaxed); }
  void OnConnected() override { connected = true; }
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> connected{false};
};

void BM_TransportPacketSocket(benchmark::State& state) {
  Flood flood;
  if (!flood.Start()) {
    state.SkipWithError("relay serve did not start");
    return;
  }
  auto socket = std::make_unique<CountingSocket>();
  socket->Connect("localhost", flood.server.Port());
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!socket->connected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Gives the flood time to reach its pace, so the first window is not spent on the start-up.
  std::this_thread::sleep_for(300ms);
  std::uint64_t total = 0;
  double elapsed = 0;
  for (auto _ : state) {
    // Counts the messages that arrive in a window of about one second. The sleep may overrun, so
    // the measured time is used: 510,000 messages in 1.02 s make 500,000 a second.
    std::uint64_t before = socket->count;
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += socket->count - before;
    elapsed += seconds;
    // Needed by UseManualTime below; the rate counter is then divided by these window times.
    state.SetIterationTime(seconds);
  }
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  // Stored for Ratio, which the two later benchmarks call.
  if (elapsed > 0) g_transportRate = static_cast<double>(total) / elapsed;
  socket.reset();
}
// Benchmarks run in the order they are registered, so this one has to stay ahead of the two that
// need its rate.
BENCHMARK(BM_TransportPacketSocket)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_FilterDrainedByProcessFilter(benchmark::State& state) {
  Flood flood;
  if (!flood.Start()) {
    state.SkipWithError("relay serve did not start");
    return;
  }
  CountingHost host;
  IRelayObject* o = TheModule().NewComms();
  // Zeroed first, so the fields not named below are 0. The descriptor also states its own size.
  FilterDescriptor f{};
  f.bActive = 1;
  f.nSize = sizeof(f);
  f.pcNotify = &host;
  f.bCatchAll = 1;
  // Set before Connect, because the wait further down depends on the filter's connect callback
  // reaching the host.
  o->SetFilter(0, &f);
  std::atomic<bool> stop{false};
  // Started before Connect as well: the filter's callbacks are delivered by ProcessFilter, so
  // without this thread the host would not learn of the connection.
  std::thread drainer([&] {
    while (!stop) o->ProcessFilter(0);
  });
  o->Connect("localhost", static_cast<std::uint32_t>(flood.server.Port()));
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!host.connected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);  // let the flood reach its pace
  std::uint64_t total = 0;
  double elapsed = 0;
  for (auto _ : state) {
    std::uint64_t before = host.messages;
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t n = host.messages - before;
    total += n;
    elapsed += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  if (elapsed > 0) Ratio(state, static_cast<double>(total) / elapsed);
  // The thread uses the comms object, so it must have ended before KillComms. Destroying a
  // std::thread that was not joined would also terminate the process.
  stop = true;
  drainer.join();
  TheModule().KillComms(o);
}
BENCHMARK(BM_FilterDrainedByProcessFilter)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CallbackObjectOnePerPumpStep(benchmark::State& state) {
  Flood flood;
  if (!flood.Start()) {
    state.SkipWithError("relay serve did not start");
    return;
  }
  CountingHost host;
  IRelayObject* o = TheModule().NewComms();
  // No draining thread is needed on this path. The callback object is registered before
  // connecting, so that it sees the OnConnect the wait below looks for.
  o->SetNotify(&host);
  o->Connect("localhost", static_cast<std::uint32_t>(flood.server.Port()));
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!host.connected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::uint64_t total = 0;
  double elapsed = 0;
  for (auto _ : state) {
    std::uint64_t before = host.messages;
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += host.messages - before;
    elapsed += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  if (elapsed > 0) Ratio(state, static_cast<double>(total) / elapsed);
  // The callback object is detached first, then the comms object is given back, both while the
  // host on the stack is still alive.
  o->SetNotify(nullptr);
  TheModule().KillComms(o);
}
BENCHMARK(BM_CallbackObjectOnePerPumpStep)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
