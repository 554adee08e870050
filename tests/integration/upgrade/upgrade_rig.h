// A comms object's share of an upgrade, for tests: a real web transfer (the
// module's CWebGetFile) whose notifications drive a CUpgrade, with the host's
// callbacks recorded, and helpers that publish locations with `relay pack`
// under an nginx document root and read the client's settings files back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "settings_store.h"
#include "support/cab_builder.h"
#include "support/run_program.h"
#include "support/server_process.h"
#include "upgrade/CUpgrade.h"
#include "web/CWebGetFile.h"

namespace upgrade_test {

namespace fs = std::filesystem;

class LogCapture final : public ILogSink {
 public:
  LogCapture() { SetLogSink(this); }
  ~LogCapture() { SetLogSink(nullptr); }
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override { return 0; }
  std::uint32_t RC_STDCALL AddRef() override { return 0; }
  std::uint32_t RC_STDCALL Release() override { return 0; }
  std::int32_t RC_STDCALL WriteText(std::uint32_t, const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += text;
    return 0;
  }
  std::int32_t RC_STDCALL WriteXml(std::uint32_t, IXMLParser*) override { return 0; }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

class UpgradeRig final : public CWebGetFile, public IUpgradeHost {
 public:
  UpgradeRig() : upgrade(this) { m_bNoRetry = 1; }
  ~UpgradeRig() override { EndTransfer(); }

  bool StartWebTransfer(const char* address, const char* localFile) override {
    return GetFile(address, localFile, nullptr, 0);
  }
  void RaiseProgress() override {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.push_back(upgrade.GetProgress());
  }
  void ReportDone(std::uint32_t code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.push_back(code);
    cv_.notify_all();
  }
  std::uint32_t ReceivedBytes() override {
    DWORD received = 0;
    GetCounts(&received, nullptr);
    return received;
  }
  void OnComplete() override {
    if (upgrade.OnComplete(m_pData, m_nDataLen) == CUpgrade::Completion::kForHost) ReportDone(100);
  }
  void OnFailed(DWORD code) override { ReportDone(upgrade.OnFailed() ? 3 : code); }

  // The code of the next OnDone, or -1 after 30 s without one.
  int WaitDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_.size() > seen_; })) return -1;
    return static_cast<int>(done_[seen_++]);
  }
  std::vector<std::uint32_t> TakeProgress() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto p = progress_;
    progress_.clear();
    return p;
  }

  CUpgrade upgrade;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::uint32_t> done_;
  std::size_t seen_ = 0;
  std::vector<std::uint32_t> progress_;
};

// relay's exit status for a command line's worth of arguments.
// `relay pack` writes cabinets with libgcab, which relay.exe lacks: the
// build machine's relay packs for the Windows tests.
inline int RunRelay(const std::string& args) {
  std::vector<std::string> words = rctest::Words(args);
  if (!words.empty() && words[0] == "pack") {
    words.insert(words.begin(), rctest::NativeRelayPath());
    std::string output;
    int code = rctest::RunNative(words, &output);
    if (code != 0) std::fprintf(stderr, "%s", output.c_str());
    return code;
  }
  return rctest::RunRelay(words).code;
}

// A client's settings file as its store reads it.
class Settings {
 public:
  explicit Settings(const std::string& path) {
    std::string text = test_support::ReadFileBytes(path);
    store_.Parse(text.data(), text.size());
  }
  int GetInt(const std::string& section, const std::string& key, int fallback = -1) {
    return store_.GetInt(section.c_str(), key.c_str(), fallback);
  }
  std::string Get(const std::string& section, const std::string& key) {
    char v[1024];
    store_.GetString(section.c_str(), key.c_str(), v, sizeof v);
    return v;
  }
  int Sections() { return store_.GetSectionCount(); }

 private:
  CSettingsStore store_;
};

// The Windows form of a POSIX path, as a host passes its base folder.
inline std::string Win(const std::string& posix) {
  std::string p = posix;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

}  // namespace upgrade_test
