// A host as a game client is one: it loads librelaycomms.so from the build's
// bin folder with dlopen, reaches it only through its exports and implements
// IRelayNotify. Events are recorded with the thread they came on.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relaycomms/relay.h"
#include "relaycomms/xml.h"

namespace rctest {

struct HostEvent {
  std::string what;  // "connect", "done", "message", "fconnect", "fdisconnect", "fmessage"
  std::uint32_t value = 0;
  std::string text;  // compact XML of a message
  std::thread::id thread;
  std::chrono::steady_clock::time_point when;
};

inline std::string CompactXml(IXMLParser* m) {
  if (m == nullptr) return "";
  char* buffer = nullptr;
  std::uint32_t capacity = 0, length = 0;
  std::string text;
  if (m->GetXML(buffer, capacity, length, 0, 0, 0, 0, nullptr) && buffer != nullptr) text = buffer;
  m->FreeMemory(buffer);
  return text;
}

class RecordingHost final : public IRelayNotify {
 public:
  std::int32_t QueryInterface(const relaycomms::Guid&, void**) override { return relaycomms::kResultNotImplemented; }
  std::uint32_t AddRef() override { return 0; }
  std::uint32_t Release() override { return 0; }
  std::int32_t OnWebPage(const std::uint8_t*, std::uint32_t) override { return 0; }
  std::int32_t OnMessage(std::uint32_t id, IXMLParser* m) override { return Add("message", id, m); }
  std::int32_t OnConnect(std::uint32_t r) override { return Add("connect", r, nullptr); }
  std::int32_t OnDone(std::uint32_t c) override { return Add("done", c, nullptr); }
  std::int32_t OnWebProgress(relaycomms::rc_bool, std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t OnReserved() override { return 0; }
  std::int32_t OnFilterMessage(std::uint32_t, std::uint32_t id, IXMLParser* m) override {
    return Add("fmessage", id, m);
  }
  std::int32_t OnFilterConnect(std::uint32_t, std::uint32_t r) override { return Add("fconnect", r, nullptr); }
  std::int32_t OnFilterDisconnect(std::uint32_t, std::uint32_t v) override {
    return Add("fdisconnect", v, nullptr);
  }

  // Runs inside the callback, on the module's thread, after recording.
  std::function<void(const HostEvent&)> onEvent;

  std::vector<HostEvent> Events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  std::size_t Count(const std::string& what) {
    std::lock_guard<std::mutex> g(lock_);
    std::size_t n = 0;
    for (auto& e : events_)
      if (e.what == what) ++n;
    return n;
  }
  bool WaitFor(const std::string& what, std::size_t count,
               std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, timeout, [&] {
      std::size_t n = 0;
      for (auto& e : events_)
        if (e.what == what) ++n;
      return n >= count;
    });
  }

 private:
  std::int32_t Add(const char* what, std::uint32_t v, IXMLParser* m) {
    HostEvent e{what, v, CompactXml(m), std::this_thread::get_id(), std::chrono::steady_clock::now()};
    {
      std::lock_guard<std::mutex> g(lock_);
      events_.push_back(e);
    }
    changed_.notify_all();
    if (onEvent) onEvent(e);
    return 0;
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<HostEvent> events_;
};

// The module's exports, resolved by name.
class Module {
 public:
  using GetSupportedObjectsFn = relaycomms::rc_bool (*)(std::uint32_t*, std::uint32_t*, std::uint32_t*);
  using QueryFn = relaycomms::rc_bool (*)(std::uint32_t, void**);
  using KillFn = relaycomms::rc_bool (*)(std::uint32_t, void*);

  Module() {
    std::string path = std::string(RC_BIN_DIR) + "/librelaycomms.so";
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << dlerror();
      return;
    }
    getSupportedObjects = reinterpret_cast<GetSupportedObjectsFn>(dlsym(handle_, "GetSupportedObjects"));
    query = reinterpret_cast<QueryFn>(dlsym(handle_, "QueryTOVInterface"));
    kill = reinterpret_cast<KillFn>(dlsym(handle_, "KillInterface"));
    EXPECT_NE(getSupportedObjects, nullptr);
    EXPECT_NE(query, nullptr);
    EXPECT_NE(kill, nullptr);
  }
  // The module stays loaded for the process, as a host keeps it.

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

  GetSupportedObjectsFn getSupportedObjects = nullptr;
  QueryFn query = nullptr;
  KillFn kill = nullptr;

 private:
  void* handle_ = nullptr;
};

// The module, loaded once per test executable and shared by its tests.
inline Module& TheModule() {
  static Module m;
  return m;
}

// Polls a condition for up to `timeout`.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace rctest
