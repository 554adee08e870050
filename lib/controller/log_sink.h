// The controller's log sink. Lines go where the environment says:
//   RELAYCOMMS_LOG        a file to append to, or "-" for standard error;
//                         unset or empty: nothing is written
//   RELAYCOMMS_LOG_LEVEL  the highest level written (decimal, default 1)
// Each call becomes one line: the level in decimal, a tab, the text with
// backslash, line feed, carriage return and tab written as \\ \n \r \t, and a
// line feed. Calls may come from any number of threads at once; each line is
// written whole with one append.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "file_io.h"
#include "relaycomms/controller.h"

struct LogSinkConfig {
  std::string path;  // "" writes nothing, "-" standard error
  std::uint32_t maxLevel = 1;

  static LogSinkConfig FromEnvironment();
};

// The line written for one call, without the level prefix's tab handling
// spelled out again by callers.
std::string FormatLogLine(std::uint32_t level, const char* text, std::size_t length);

class CLogSink final : public ILogSink {
 public:
  explicit CLogSink(LogSinkConfig config);
  ~CLogSink();
  CLogSink(const CLogSink&) = delete;
  CLogSink& operator=(const CLogSink&) = delete;

  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) override;
  std::uint32_t RC_STDCALL AddRef() override;
  std::uint32_t RC_STDCALL Release() override;
  std::int32_t RC_STDCALL WriteText(std::uint32_t level, const char* text) override;
  std::int32_t RC_STDCALL WriteXml(std::uint32_t level, IXMLParser* message) override;

  // Installs the hook (null removes it) and returns the previous one. Once
  // this returns, the previous hook is no longer running or called. A hook
  // must not install hooks itself.
  ControllerLogCallbackFn SetCallback(ControllerLogCallbackFn callback, void* context);

 private:
  void Emit(std::uint32_t level, const char* text, std::size_t length);

  const LogSinkConfig config_;
  std::mutex fileMutex_;
  controller_files::AppendFile file_;
  bool opened_ = false;
  std::shared_mutex callbackMutex_;
  ControllerLogCallbackFn callback_ = nullptr;
  void* context_ = nullptr;
};
