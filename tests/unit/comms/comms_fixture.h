// Shared pieces of the comms object tests: a log sink that keeps every line,
// the host callback object that records what it is given, and message helpers.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "comms/CIRelayObject.h"
#include "relaycomms/relay.h"
#include "support/recording_host.h"
#include "xml/CXMLParser.h"

class CapturingSink final : public ILogSink {
 public:
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override {
    return relaycomms::kResultNotImplemented;
  }
  std::uint32_t RC_STDCALL AddRef() override { return 0; }
  std::uint32_t RC_STDCALL Release() override { return 0; }
  std::int32_t RC_STDCALL WriteText(std::uint32_t level, const char* text) override {
    std::lock_guard<std::mutex> g(lock_);
    lines_.push_back({level, text});
    return 0;
  }
  std::int32_t RC_STDCALL WriteXml(std::uint32_t level, IXMLParser*) override {
    std::lock_guard<std::mutex> g(lock_);
    lines_.push_back({level, "<xml>"});
    return 0;
  }
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& l : lines_)
      if (l.second == text) return true;
    return false;
  }
  std::size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    std::size_t n = 0;
    for (auto& l : lines_)
      if (l.second == text) ++n;
    return n;
  }
  std::vector<std::pair<std::uint32_t, std::string>> Lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    lines_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::uint32_t, std::string>> lines_;
};

// The host's callback object; a message is written down by its value at
// X/m/v, as the tests' messages carry it.
class RecordingNotify final : public rctest::RecordingHost {
 public:
  RecordingNotify()
      : rctest::RecordingHost([](IXMLParser* m) { return std::string(m->GetTextDefault("X/m/v", "?")); }) {}
};

// A message as the socket would hand it over: a fragment under the root "X"
// holding <m v="TEXT"/>.
inline CXMLParser* MakeMessage(const std::string& v) {
  auto* p = new CXMLParser();
  std::string text = "<m v=\"" + v + "\"/>";
  EXPECT_TRUE(p->CreateFromFragment(text.c_str(), "X"));
  return p;
}

inline FilterDescriptor MakeFilter(bool catchAll, std::vector<std::uint32_t> ids, IRelayNotify* notify) {
  FilterDescriptor f{};
  f.bActive = 1;
  f.nSize = sizeof(f);
  f.pcNotify = notify;
  f.bCatchAll = catchAll ? 1 : 0;
  // Slots beyond the given ids repeat an id the tests never use, so that a
  // zero id is taken only where a test lists it.
  for (int i = 0; i < kFilterIdCount; ++i)
    f.dwIds[i] = i < static_cast<int>(ids.size()) ? ids[static_cast<std::size_t>(i)] : 0xDEADu;
  return f;
}

class CommsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogSink(&sink); }
  void TearDown() override { SetLogSink(nullptr); }
  CapturingSink sink;
};
