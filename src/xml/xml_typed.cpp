/*
 * Logs refused reads and formats numbers into a buffer held inside the returned object, so c_str()
 * is valid only while that object lives.
 */
#include "xml/xml_typed.h"

#include <cinttypes>
#include <cstdio>

#include "base/log.h"

namespace xmltyped {

bool RefuseMissingOut(const char* operation) {
  LogPrintf("%s refused: no place for the value\n", operation);
  return false;
}

NumberText NumberText::Unsigned(std::uint64_t value) {
  NumberText text;
  std::snprintf(text.text_, sizeof text.text_, "%" PRIu64, value);
  return text;
}

NumberText NumberText::Signed(std::int64_t value) {
  NumberText text;
  // The longest result, -9223372036854775808, takes 20 characters plus the terminator, so text_
  // never truncates it.
  std::snprintf(text.text_, sizeof text.text_, "%" PRId64, value);
  return text;
}

NumberText NumberText::Real(double value, int precision) {
  NumberText text;
  xmlnum::FormatGeneral(value, precision, text.text_, sizeof text.text_);
  return text;
}

}  // namespace xmltyped
