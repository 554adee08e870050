// The module's diagnostic log. Every line goes to the log sink that the host
// controller provides; without a sink, lines are dropped. The log calls never
// add a line feed: callers pass their exact texts.
#pragma once

#include <cstdint>

#include "platform/printf_format.h"
#include "relaycomms/controller.h"

class IXMLParser;  // the XML parser object's interface (relaycomms/xml.h)

constexpr std::uint32_t kLogLevelLine = 1;     // ordinary lines
constexpr std::uint32_t kLogLevelXml = 2;      // message dumps and receive notices
constexpr std::uint32_t kLogLevelTrace = 5;    // the send trace
constexpr std::size_t kLogBufferSize = 10240;  // formatted lines keep 10239 characters

void SetLogSink(ILogSink* sink);
ILogSink* GetLogSinkPointer();

void LogLine(const char* text);
void LogPrintf(const char* format, ...) RC_PRINTF_FORMAT(1, 2);
void LogLevel(std::uint32_t level, const char* format, ...) RC_PRINTF_FORMAT(2, 3);
// LogLevel for a text that is not a format: written as it is, without
// being formatted first (a line logged for every received message).
void LogLevelText(std::uint32_t level, const char* text);
void LogXml(IXMLParser* message);

// Latin-1 to UTF-8. The destination needs room for twice the source length
// plus one byte. Returns whether the result is not empty.
bool Latin1ToUtf8(const char* source, char* destination);
