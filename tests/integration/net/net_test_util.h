// Shared pieces of the network tests: a log sink that keeps every line and
// a waiter for conditions that other threads make true.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "relaycomms/controller.h"
#include "support/ports.h"

namespace nettest {

// Keeps log text in memory so that a test can wait for an event and then check which lines were
// logged. LogScope makes a CaptureLog the global sink for its lifetime; WriteText appends under
// the mutex, as other threads may log while the test reads. Readers get copies or counts, so no
// lock is held while they compare.
class CaptureLog final : public ILogSink {
 public:
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override { return 0; }
  std::uint32_t RC_STDCALL AddRef() override { return 0; }
  std::uint32_t RC_STDCALL Release() override { return 0; }
  std::int32_t RC_STDCALL WriteText(std::uint32_t, const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(text);
    return 0;
  }
  std::int32_t RC_STDCALL WriteXml(std::uint32_t, IXMLParser*) override { return 0; }

  // Matches the whole line, its newline included; a prefix counts as no match.
  int Count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs a CaptureLog for one test.
class LogScope {
 public:
  LogScope() { SetLogSink(&log); }
  // Runs before the log member is destroyed, so the sink is detached first.
  ~LogScope() { SetLogSink(nullptr); }
  CaptureLog log;
};

// Calls done on the caller's thread about every 2 ms, and at least once even with a zero timeout.
// State shared with other threads needs its own lock or atomic inside done.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

using test_support::ClosedPort;

}  // namespace nettest
