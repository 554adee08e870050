#include "log_sink.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "message_text.h"

LogSinkConfig LogSinkConfig::FromEnvironment() {
  LogSinkConfig config;
  if (const char* path = std::getenv("RELAYCOMMS_LOG")) config.path = path;
  if (const char* level = std::getenv("RELAYCOMMS_LOG_LEVEL")) {
    std::uint32_t v = 0;
    const char* end = level + std::strlen(level);
    auto [p, ec] = std::from_chars(level, end, v, 10);
    if (ec == std::errc() && p == end && p != level) config.maxLevel = v;
  }
  return config;
}

std::string FormatLogLine(std::uint32_t level, const char* text, std::size_t length) {
  std::string line = std::to_string(level);
  line += '\t';
  line.reserve(line.size() + length + length / 8 + 2);
  for (std::size_t i = 0; i < length; ++i) {
    switch (text[i]) {
      case '\\': line += "\\\\"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default: line += text[i];
    }
  }
  line += '\n';
  return line;
}

CLogSink::CLogSink(LogSinkConfig config) : config_(std::move(config)) {}

CLogSink::~CLogSink() = default;

std::int32_t CLogSink::QueryInterface(const relaycomms::Guid&, void** out) {
  if (out) *out = nullptr;
  return relaycomms::kResultNotImplemented;
}

// The sink lives as long as the controller library; nothing is counted.
std::uint32_t CLogSink::AddRef() { return 0; }
std::uint32_t CLogSink::Release() { return 0; }

ControllerLogCallbackFn CLogSink::SetCallback(ControllerLogCallbackFn callback, void* context) {
  std::unique_lock<std::shared_mutex> lock(callbackMutex_);
  ControllerLogCallbackFn old = callback_;
  callback_ = callback;
  context_ = context;
  return old;
}

void CLogSink::Emit(std::uint32_t level, const char* text, std::size_t length) {
  {
    // Held shared while the hook runs, so that SetCallback waits for calls
    // in flight before the old hook's context may go away.
    std::shared_lock<std::shared_mutex> lock(callbackMutex_);
    if (callback_) callback_(level, text, context_);
  }
  if (config_.path.empty() || level > config_.maxLevel) return;
  std::string line = FormatLogLine(level, text, length);
  std::lock_guard<std::mutex> lock(fileMutex_);
  if (!opened_) {
    opened_ = true;
    std::string error;
    // Said once, so an operator who asked for a log learns why there is none.
    if (!file_.Open(config_.path, &error))
      std::fprintf(stderr, "relaycomms: cannot open log file %s: %s\n", config_.path.c_str(), error.c_str());
  }
  // One write per line: lines of several processes sharing a log file do
  // not interleave either.
  file_.Write(line);
}

std::int32_t CLogSink::WriteText(std::uint32_t level, const char* text) {
  if (!text) return relaycomms::kResultInvalidArg;
  Emit(level, text, std::strlen(text));
  return relaycomms::kResultOk;
}

std::int32_t CLogSink::WriteXml(std::uint32_t level, IXMLParser* message) {
  std::string text;
  if (!message || !CompactMessageText(message, &text)) return relaycomms::kResultInvalidArg;
  Emit(level, text.c_str(), text.size());
  return relaycomms::kResultOk;
}
