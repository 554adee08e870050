/*
 * Passes text and XML messages to one shared sink pointer, which each log call loads once, so the
 * null test and the call use the same sink. The formatting calls first build their text in a stack
 * buffer, even when no sink is set; the others hand over the caller's pointer.
 */
#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// Written once before any object exists and only read afterwards; atomic so
// that readers on other threads never see a torn pointer.
std::atomic<ILogSink*> g_logSink{nullptr};

// Formats into the caller's 10240-byte buffer; an over-long text keeps its
// first 10239 characters.
void Format(char (&buffer)[kLogBufferSize], const char* format, va_list args) {
  buffer[0] = 0;
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  // vsnprintf returns the length the whole text needs, so 10240 or more means it was cut; a
  // negative result means formatting failed.
  if (n < 0 || n >= static_cast<int>(sizeof buffer))
    buffer[sizeof buffer - 1] = 0;
  else
    buffer[n] = 0;
}

}  // namespace

void SetLogSink(ILogSink* sink) { g_logSink.store(sink, std::memory_order_release); }

ILogSink* GetLogSinkPointer() { return g_logSink.load(std::memory_order_acquire); }

void LogLine(const char* text) {
  if (ILogSink* sink = GetLogSinkPointer()) sink->WriteText(kLogLevelLine, text);
}

void LogPrintf(const char* format, ...) {
  char buffer[kLogBufferSize];
  va_list args;
  va_start(args, format);
  Format(buffer, format, args);
  va_end(args);
  LogLine(buffer);
}

void LogLevel(std::uint32_t level, const char* format, ...) {
  char buffer[kLogBufferSize];
  va_list args;
  va_start(args, format);
  Format(buffer, format, args);
  va_end(args);
  if (ILogSink* sink = GetLogSinkPointer()) sink->WriteText(level, buffer);
}

void LogLevelText(std::uint32_t level, const char* text) {
  if (ILogSink* sink = GetLogSinkPointer()) sink->WriteText(level, text);
}

void LogXml(IXMLParser* message) {
  if (ILogSink* sink = GetLogSinkPointer()) sink->WriteXml(kLogLevelXml, message);
}

// The buffers must not overlap, since output can overtake input: 0xE9 becomes 0xC3 0xA9.
bool Latin1ToUtf8(const char* source, char* destination) {
  unsigned char* out = reinterpret_cast<unsigned char*>(destination);
  // Read as unsigned, because a signed char from 0x80 up would be negative and pass the ASCII
  // test.
  for (const unsigned char* in = reinterpret_cast<const unsigned char*>(source); *in; ++in) {
    if (*in < 0x80) {
      *out++ = *in;
    } else {
      *out++ = static_cast<unsigned char>(0xC0 | (*in >> 6));
      *out++ = static_cast<unsigned char>(0x80 | (*in & 0x3F));
    }
  }
  *out = 0;
  return out != reinterpret_cast<unsigned char*>(destination);
}
