// Messages per second from `relay serve` to a host that loads the module
// through its exports, with a catch-all filter drained by ProcessFilter on a
// host thread, and for comparison through the callback object (one message
// per pump step). The server floods small messages for as long as the
// client stays.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "module_host.h"
#include "support/relay_server.h"

namespace {

using namespace std::chrono_literals;

class CountingHost final : public IRelayNotify {
 public:
  std::int32_t QueryInterface(const relaycomms::Guid&, void**) override { return relaycomms::kResultNotImplemented; }
  std::uint32_t AddRef() override { return 0; }
  std::uint32_t Release() override { return 0; }
  std::int32_t OnWebPage(const std::uint8_t*, std::uint32_t) override { return 0; }
  std::int32_t OnMessage(std::uint32_t, IXMLParser*) override {
    ++messages;
    return 0;
  }
  std::int32_t OnConnect(std::uint32_t r) override {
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

struct Flood {
  rctest::RelayServer server;
  bool Start() {
    std::string text;
    for (int i = 0; i < 50; ++i) text += "7 <m n=\"" + std::to_string(i) + "\">small message</m>\n";
    std::string script = server.WriteScript(text);
    if (!server.Start({"--script", script, "--repeat", "0", "--no-echo"})) return false;
    server.TrustCa();
    return true;
  }
};

rctest::Module& TheModule() {
  static rctest::Module m;
  return m;
}

void BM_FilterDrainedByProcessFilter(benchmark::State& state) {
  Flood flood;
  if (!flood.Start()) {
    state.SkipWithError("relay serve did not start");
    return;
  }
  CountingHost host;
  IRelayObject* o = TheModule().NewComms();
  FilterDescriptor f{};
  f.bActive = 1;
  f.nSize = sizeof(f);
  f.pcNotify = &host;
  f.bCatchAll = 1;
  o->SetFilter(0, &f);
  std::atomic<bool> stop{false};
  std::thread drainer([&] {
    while (!stop) o->ProcessFilter(0);
  });
  o->Connect("localhost", static_cast<std::uint32_t>(flood.server.Port()));
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!host.connected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);  // let the flood reach its pace
  std::uint64_t total = 0;
  for (auto _ : state) {
    std::uint64_t before = host.messages;
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t n = host.messages - before;
    total += n;
    state.SetIterationTime(seconds);
  }
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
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
  o->SetNotify(&host);
  o->Connect("localhost", static_cast<std::uint32_t>(flood.server.Port()));
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!host.connected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::uint64_t total = 0;
  for (auto _ : state) {
    std::uint64_t before = host.messages;
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += host.messages - before;
    state.SetIterationTime(seconds);
  }
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  o->SetNotify(nullptr);
  TheModule().KillComms(o);
}
BENCHMARK(BM_CallbackObjectOnePerPumpStep)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
