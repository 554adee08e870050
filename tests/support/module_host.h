// A host as a game client is one: it loads librelaycomms.so from the build's
// bin folder, reaches it only through its exports and records its callbacks
// with rctest::RecordingHost.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "relaycomms/relay.h"
#include "relaycomms/xml.h"
#include "support/module_loader.h"
#include "support/recording_host.h"

namespace rctest {

// The module's exports; a module that cannot be loaded fails the test.
class Module : public ModuleExports {
 public:
  Module() {
    std::string why;
#ifdef _WIN32
    if (!Load(std::string(RC_BIN_DIR) + "/relaycomms.dll", &why)) ADD_FAILURE() << why;
#else
    if (!Load(std::string(RC_BIN_DIR) + "/librelaycomms.so", &why)) ADD_FAILURE() << why;
#endif
  }

  IRelayObject* NewComms() {
    void* out = nullptr;
    EXPECT_TRUE(query(22, &out));
    EXPECT_NE(out, nullptr);
    return static_cast<IRelayObject*>(out);
  }
  void KillComms(IRelayObject* o) { EXPECT_TRUE(kill(22, o)); }

  IXMLParser* NewDocument(const char* text) {
    void* out = nullptr;
    EXPECT_TRUE(query(26, &out));
    auto* p = static_cast<IXMLParser*>(out);
    EXPECT_TRUE(p->Create(text));
    return p;
  }
  void KillDocument(IXMLParser* p) { EXPECT_TRUE(kill(26, p)); }
};

// The module, loaded once per test executable and shared by its tests.
inline Module& TheModule() {
  static Module m;
  return m;
}

// Polls a condition until it holds; gives up only after `limit`, far beyond
// what any loaded machine needs, so that a hang fails instead of stalling.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace rctest
