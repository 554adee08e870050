/*
 * Turns host callbacks into HostEvent records that a test can wait for and inspect. The callbacks
 * fill in their own fields and pass through Add, which stamps thread and time, appends under the
 * lock and wakes the waiters. Queries hand out copies taken under that lock, while the waits test
 * their condition on the live list.
 */
#include "support/recording_host.h"

#include <gtest/gtest.h>

namespace rctest {

std::string CompactXml(IXMLParser* message) {
  if (message == nullptr) return "";
  char* buffer = nullptr;
  std::uint32_t capacity = 0, length = 0;
  std::string text;
  if (message->GetXML(buffer, capacity, length, 0, 0, 0, 0, nullptr) && buffer != nullptr) text = buffer;
  // The buffer goes back through the object that was asked for it, also when GetXML failed and the
  // text stays empty.
  message->FreeMemory(buffer);
  return text;
}

std::int32_t RecordingHost::OnWebPage(const std::uint8_t* data, std::uint32_t length) {
  HostEvent e{.what = "page", .value = length};
  // Keeps a call without data apart from an empty page, as both leave the text empty.
  e.nullData = data == nullptr;
  if (data != nullptr) e.text.assign(reinterpret_cast<const char*>(data), length);
  return Add(std::move(e), nullptr);
}

std::int32_t RecordingHost::OnMessage(std::uint32_t id, IXMLParser* message) {
  return Add({.what = "message", .value = id}, message);
}

std::int32_t RecordingHost::OnConnect(std::uint32_t result) {
  return Add({.what = "connect", .value = result}, nullptr);
}

std::int32_t RecordingHost::OnDone(std::uint32_t code) { return Add({.what = "done", .value = code}, nullptr); }

std::int32_t RecordingHost::OnWebProgress(relaycomms::rc_bool package, std::uint32_t received,
                                          std::uint32_t expected) {
  return Add({.what = "progress", .value = received, .expected = expected, .package = package != 0}, nullptr);
}

std::int32_t RecordingHost::OnFilterMessage(std::uint32_t zero, std::uint32_t id, IXMLParser* message) {
  // EXPECT_EQ does not stop the function, so a call with a wrong first argument is still recorded.
  EXPECT_EQ(zero, 0u);
  return Add({.what = "fmessage", .value = id}, message);
}

std::int32_t RecordingHost::OnFilterConnect(std::uint32_t zero, std::uint32_t result) {
  EXPECT_EQ(zero, 0u);
  return Add({.what = "fconnect", .value = result}, nullptr);
}

std::int32_t RecordingHost::OnFilterDisconnect(std::uint32_t zero, std::uint32_t value) {
  EXPECT_EQ(zero, 0u);
  return Add({.what = "fdisconnect", .value = value}, nullptr);
}

std::int32_t RecordingHost::Add(HostEvent e, IXMLParser* message) {
  // The message is turned into text now, outside the lock, so the record does not depend on how
  // long the message lives.
  if (message != nullptr) e.text = describe_(message);
  e.thread = std::this_thread::get_id();
  e.when = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(e);
    last_ = message;
  }
  changed_.notify_all();
  // The lock is already released, so the handler may call Events or Count without a deadlock. A
  // waiting test can wake before the handler has finished.
  if (onEvent) onEvent(e);
  return 0;
}

std::vector<HostEvent> RecordingHost::Events() {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

std::vector<HostEvent> RecordingHost::Events(const std::string& what) {
  std::vector<HostEvent> some;
  for (auto& e : Events())
    if (e.what == what) some.push_back(e);
  return some;
}

std::size_t RecordingHost::Count(const std::string& what) { return Events(what).size(); }

IXMLParser* RecordingHost::Last() {
  std::lock_guard<std::mutex> guard(lock_);
  return last_;
}

// Later waits count from zero: after Clear, WaitFor with a count of 1 needs a new event.
void RecordingHost::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  events_.clear();
  last_ = nullptr;
}

bool RecordingHost::WaitFor(const std::string& what, std::size_t count, std::chrono::milliseconds limit) {
  return WaitUntil(
      [&](const std::vector<HostEvent>& events) {
        std::size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise. More events than asked for also
        // satisfy the wait.
        for (const auto& e : events) n += e.what == what;
        return n >= count;
      },
      limit);
}

bool RecordingHost::WaitUntil(const std::function<bool(const std::vector<HostEvent>&)>& done,
                              std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  // The condition is tested before the first wait, so events already recorded count, and once more
  // at the time limit. It runs with the lock held and must not call Events, Count or Last on this
  // recorder.
  return changed_.wait_for(guard, limit, [&] { return done(events_); });
}

}  // namespace rctest
