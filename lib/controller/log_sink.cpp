#include "log_sink.h"

#include <fcntl.h>
#include <unistd.h>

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

CLogSink::~CLogSink() {
  if (fd_ > 2) ::close(fd_);
}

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
    fd_ = config_.path == "-"
              ? STDERR_FILENO
              : ::open(config_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    // Said once, so an operator who asked for a log learns why there is none.
    if (fd_ < 0)
      std::fprintf(stderr, "relaycomms: cannot open log file %s: %s\n", config_.path.c_str(),
                   std::strerror(errno));
  }
  if (fd_ < 0) return;
  // One write per line: with O_APPEND, lines of several processes sharing a
  // log file do not interleave either.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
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
