// A host that leaves while a web transfer is still running: it loads the
// module, makes a comms object, starts a threaded GetWebPage and, once the
// first bytes have arrived, returns from main, with or without KillInterface.
//   rc_exit_probe MODULE URL KIND kill|exit
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "relaycomms/exports.h"
#include "relaycomms/relay.h"

namespace {

class Host final : public IRelayNotify {
 public:
  std::int32_t QueryInterface(const relaycomms::Guid&, void**) override {
    return relaycomms::kResultNotImplemented;
  }
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  std::int32_t OnWebPage(const std::uint8_t*, std::uint32_t) override { return 0; }
  std::int32_t OnMessage(std::uint32_t, IXMLParser*) override { return 0; }
  std::int32_t OnConnect(std::uint32_t) override { return 0; }
  std::int32_t OnDone(std::uint32_t) override { return 0; }
  std::int32_t OnWebProgress(relaycomms::rc_bool, std::uint32_t received, std::uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (received > 0) {
      arrived = true;
      cv.notify_all();
    }
    return 0;
  }
  std::int32_t OnReserved() override { return 0; }
  std::int32_t OnFilterMessage(std::uint32_t, std::uint32_t, IXMLParser*) override { return 0; }
  std::int32_t OnFilterConnect(std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t OnFilterDisconnect(std::uint32_t, std::uint32_t) override { return 0; }

  std::mutex mutex;
  std::condition_variable cv;
  bool arrived = false;
};

// Outlives main: the module may still call it while the process exits.
Host g_host;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: rc_exit_probe MODULE URL KIND kill|exit\n");
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::printf("no module: %s\n", dlerror());
    return 1;
  }
  auto query = reinterpret_cast<QueryTOVInterfaceFn>(dlsym(module, "QueryTOVInterface"));
  auto kill = reinterpret_cast<KillInterfaceFn>(dlsym(module, "KillInterface"));
  if (!query || !kill) return 1;
  const auto kind = static_cast<std::uint32_t>(std::atoi(argv[3]));
  void* object = nullptr;
  if (!query(kind, &object) || !object) {
    std::printf("no object\n");
    return 1;
  }
  auto* comms = static_cast<IRelayObject*>(object);
  comms->SetNotify(&g_host);
  if (!comms->GetWebPage(argv[2], nullptr, nullptr, 0, 1)) {
    std::printf("not started\n");
    return 1;
  }
  {
    std::unique_lock<std::mutex> lock(g_host.mutex);
    if (!g_host.cv.wait_for(lock, std::chrono::seconds(60), [] { return g_host.arrived; })) {
      std::printf("no bytes arrived\n");
      return 1;
    }
  }
  if (std::strcmp(argv[4], "kill") == 0) std::printf("kill %d\n", kill(kind, object));
  std::printf("exiting\n");
  std::fflush(stdout);
  return 0;
}
