// A Windows host that loads relaycomms.dll at run time, as a game client
// does: it resolves the exports by name, connects to a game server over TLS,
// sends one message and prints every message that arrives until the server
// has answered it. It uses nothing of the module but its headers, whose
// calling conventions (RC_STDCALL, RC_CDECL) any Windows compiler follows.
//
//   windows_host.exe HOST PORT [SECONDS]
//
// relaycomms.dll and Zelcomms.dll lie beside the executable, the controller in
// control\IScreenController.dll below it; RELAYCOMMS_CA_FILE names the PEM
// file of a private CA the server's certificate comes from.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <relaycomms/exports.h>
#include <relaycomms/relay.h>
#include <relaycomms/xml.h>

namespace {

// The module calls these on its comms thread; nothing here may throw back
// into it.
class Host final : public IRelayNotify {
 public:
  std::atomic<int> connect{-1};  // -1 waiting, 0 connected, 1 failed
  std::atomic<bool> answered{false};
  std::atomic<bool> dropped{false};

  std::int32_t RC_STDCALL OnMessage(std::uint32_t id, IXMLParser* message) override {
    // The message belongs to the module and lives until this returns.
    const char* hello = message->GetTextDefault("X/hello", nullptr);
    if (hello) {
      std::printf("<<%u>> %s\n", id, hello);
      if (id == 7) answered = true;
    } else {
      std::printf("<<%u>> (no hello)\n", id);
    }
    std::fflush(stdout);
    return 0;
  }
  std::int32_t RC_STDCALL OnConnect(std::uint32_t result) override {
    connect = result == 0 ? 0 : 1;
    return 0;
  }
  std::int32_t RC_STDCALL OnDone(std::uint32_t code) override {
    if (code == 1) dropped = true;
    return 0;
  }
  std::int32_t RC_STDCALL OnWebPage(const std::uint8_t*, std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnWebProgress(relaycomms::rc_bool, std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnFilterMessage(std::uint32_t, std::uint32_t, IXMLParser*) override { return 0; }
  std::int32_t RC_STDCALL OnFilterConnect(std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnFilterDisconnect(std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnReserved() override { return 0; }
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void** out) override {
    if (out) *out = nullptr;
    return relaycomms::kResultNotImplemented;
  }
  std::uint32_t RC_STDCALL AddRef() override { return 0; }
  std::uint32_t RC_STDCALL Release() override { return 0; }
};

template <class Done>
bool WaitFor(Done done, DWORD milliseconds) {
  for (DWORD waited = 0; waited < milliseconds && !done(); waited += 10) Sleep(10);
  return done();
}

// The module from the executable's own folder, never from the search path:
// a host picks the copy it ships.
HMODULE LoadModule() {
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  if (n == 0 || n >= sizeof self) return nullptr;
  std::string path(self, n);
  path.resize(path.find_last_of('\\') + 1);
  path += "relaycomms.dll";
  return LoadLibraryA(path.c_str());
}

template <class Fn>
Fn Export(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: windows_host HOST PORT [SECONDS]\n");
    return 2;
  }
  const DWORD waitMs = static_cast<DWORD>(argc == 4 ? std::atoi(argv[3]) : 30) * 1000;

  HMODULE module = LoadModule();
  if (!module) {
    std::fprintf(stderr, "cannot load relaycomms.dll: error %lu\n", GetLastError());
    return 1;
  }
  auto query = Export<QueryTOVInterfaceFn>(module, "QueryTOVInterface");
  auto kill = Export<KillInterfaceFn>(module, "KillInterface");
  if (!query || !kill) {
    std::fprintf(stderr, "relaycomms.dll lacks QueryTOVInterface or KillInterface\n");
    FreeLibrary(module);
    return 1;
  }

  void* object = nullptr;
  if (!query(kObjectKindComms, &object) || !object) {
    std::fprintf(stderr, "no comms object\n");
    FreeLibrary(module);
    return 1;
  }
  auto* comms = static_cast<IRelayObject*>(object);
  Host host;
  comms->SetNotify(&host);
  comms->Connect(argv[1], static_cast<std::uint32_t>(std::atoi(argv[2])));

  int rc = 1;
  if (!WaitFor([&] { return host.connect != -1; }, waitMs) || host.connect != 0) {
    std::fprintf(stderr, "connect failed\n");
  } else {
    std::printf("connected to %s:%s\n", argv[1], argv[2]);
    std::fflush(stdout);
    void* doc = nullptr;
    query(kObjectKindXmlParser, &doc);
    if (auto* message = static_cast<IXMLParser*>(doc)) {
      // Paths of plain short names never make the XML operations throw.
      message->SetText("hello", "world", 0);
      comms->SendXML(7, message, 1);  // read during the call; still ours
      kill(kObjectKindXmlParser, message);
      if (WaitFor([&] { return host.answered || host.dropped; }, waitMs) && host.answered) rc = 0;
      if (rc != 0) std::fprintf(stderr, host.dropped ? "the server dropped the connection\n" : "no answer\n");
    }
  }
  // Returns once the comms thread has destroyed the object: no callback
  // reaches `host` afterwards, so it may go, and so may the module.
  kill(kObjectKindComms, comms);
  FreeLibrary(module);
  return rc;
}
