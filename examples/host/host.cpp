// A minimal host: connect to a game server over TLS, send one message and
// print the answer. Build: see CMakeLists.txt beside it; run: ./host HOST PORT
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <relaycomms/exports.h>
#include <relaycomms/relay.h>
#include <relaycomms/xml.h>

class Host final : public IRelayNotify {
 public:
  std::atomic<int> connect{-1};  // -1 waiting, 0 connected, 1 failed
  std::atomic<bool> answered{false};

  // Runs on the comms thread, one event per pump step. The message belongs
  // to the module: read it here, never release it.
  std::int32_t RC_STDCALL OnMessage(std::uint32_t id, IXMLParser* message) override {
    std::printf("<<%u>> %s\n", id, message->GetTextDefault("X/hello", "?"));
    answered = true;
    return 0;
  }
  std::int32_t RC_STDCALL OnConnect(std::uint32_t result) override {
    connect = static_cast<int>(result);
    return 0;
  }
  std::int32_t RC_STDCALL OnDone(std::uint32_t) override { return 0; }  // 1: disconnected
  std::int32_t RC_STDCALL OnWebPage(const std::uint8_t*, std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnWebProgress(relaycomms::rc_bool, std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnFilterMessage(std::uint32_t, std::uint32_t, IXMLParser*) override { return 0; }
  std::int32_t RC_STDCALL OnFilterConnect(std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnFilterDisconnect(std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnReserved() override { return 0; }
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override {
    return relaycomms::kResultNotImplemented;
  }
  std::uint32_t RC_STDCALL AddRef() override { return 0; }
  std::uint32_t RC_STDCALL Release() override { return 0; }
};

template <class Done>
static bool WaitFor(Done done, int seconds) {
  for (int i = 0; i < seconds * 100 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: host HOST PORT\n");
    return 2;
  }
  void* object = nullptr;
  if (!QueryTOVInterface(kObjectKindComms, &object) || !object) return 1;
  auto* comms = static_cast<IRelayObject*>(object);
  Host host;
  comms->SetNotify(&host);
  comms->Connect(argv[1], static_cast<std::uint32_t>(std::atoi(argv[2])));

  int rc = 1;
  if (!WaitFor([&] { return host.connect != -1; }, 30) || host.connect != 0) {
    std::fprintf(stderr, "connect failed\n");
  } else {
    void* doc = nullptr;
    QueryTOVInterface(kObjectKindXmlParser, &doc);
    auto* message = static_cast<IXMLParser*>(doc);
    message->Create("<hello>world</hello>");
    comms->SendXML(7, message, 1);  // the module reads it during the call
    KillInterface(kObjectKindXmlParser, message);
    if (WaitFor([&] { return host.answered.load(); }, 10)) rc = 0;
  }
  // Stops the comms thread; no callback runs after this returns.
  KillInterface(kObjectKindComms, comms);
  return rc;
}
