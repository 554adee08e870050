// The host's callback object for tests: every call it is given is recorded,
// in order, with the thread it came on and when, so that a test can wait for
// what it expects and then look at all of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relaycomms/relay.h"
#include "relaycomms/xml.h"

namespace rctest {

struct HostEvent {
  // "connect", "done", "message", "page", "progress", "fconnect",
  // "fdisconnect", "fmessage"
  std::string what{};
  // The message id, connect result, OnDone code, disconnect value, the
  // page's length, or the bytes received so far.
  std::uint32_t value = 0;
  std::uint32_t expected = 0;  // progress: the bytes expected
  bool package = false;        // progress: of a package
  bool nullData = false;       // page: delivered without data (a transfer into a file)
  std::string text{};          // message: as the recorder describes it; page: its bytes
  std::thread::id thread{};
  std::chrono::steady_clock::time_point when{};
};

// A message's compact XML text ("" for none).
std::string CompactXml(IXMLParser* message);

class RecordingHost : public IRelayNotify {
 public:
  using Describe = std::function<std::string(IXMLParser*)>;
  // `describe` writes a message into HostEvent::text.
  explicit RecordingHost(Describe describe = &CompactXml) : describe_(std::move(describe)) {}

  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override {
    return relaycomms::kResultNotImplemented;
  }
  std::uint32_t RC_STDCALL AddRef() override { return 0; }
  std::uint32_t RC_STDCALL Release() override { return 0; }
  std::int32_t RC_STDCALL OnWebPage(const std::uint8_t* data, std::uint32_t length) override;
  std::int32_t RC_STDCALL OnMessage(std::uint32_t id, IXMLParser* message) override;
  std::int32_t RC_STDCALL OnConnect(std::uint32_t result) override;
  std::int32_t RC_STDCALL OnDone(std::uint32_t code) override;
  std::int32_t RC_STDCALL OnWebProgress(relaycomms::rc_bool package, std::uint32_t received,
                                        std::uint32_t expected) override;
  std::int32_t RC_STDCALL OnReserved() override { return 0; }
  // The first argument of the filter operations is always 0; anything else
  // fails the test.
  std::int32_t RC_STDCALL OnFilterMessage(std::uint32_t zero, std::uint32_t id, IXMLParser* message) override;
  std::int32_t RC_STDCALL OnFilterConnect(std::uint32_t zero, std::uint32_t result) override;
  std::int32_t RC_STDCALL OnFilterDisconnect(std::uint32_t zero, std::uint32_t value) override;

  // Runs inside the callback, on the module's thread, after recording.
  std::function<void(const HostEvent&)> onEvent;

  std::vector<HostEvent> Events();
  std::vector<HostEvent> Events(const std::string& what);
  std::size_t Count(const std::string& what);
  // The message handed to the latest call (null when it had none), to check
  // that what the host was given stays valid.
  IXMLParser* Last();
  // Forgets what has been recorded so far.
  void Clear();

  // Waits until `count` calls of the kind have been recorded.
  bool WaitFor(const std::string& what, std::size_t count,
               std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits until the record so far satisfies `done`.
  bool WaitUntil(const std::function<bool(const std::vector<HostEvent>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::int32_t Add(HostEvent e, IXMLParser* message);

  Describe describe_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<HostEvent> events_;
  IXMLParser* last_ = nullptr;
};

}  // namespace rctest
