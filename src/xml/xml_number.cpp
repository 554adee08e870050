/*
 * Converts between number texts and values without relying on the locale's decimal separator. The
 * floating-point readers all go through ReadDouble and then narrow its result, checking the range
 * before the cast. FormatGeneral lets snprintf do the rounding and lays out the digits itself. A
 * null text reads as zero.
 */
#include "xml/xml_number.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/number_text.h"

namespace xmlnum {

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::int64_t ReadInt64(const char* text) {
  if (!text) return 0;
  while (IsSpace(*text)) ++text;
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  std::uint64_t value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10 + static_cast<unsigned>(*text++ - '0');
  // Negating while unsigned keeps wraparound defined: "-9223372036854775808" accumulates 2^63,
  // whose negation is again 2^63 and casts to the minimum.
  if (negative) value = 0 - value;
  return static_cast<std::int64_t>(value);
}

double ReadDouble(const char* text) {
  if (!text) return 0;
  return StrtodC(text, nullptr);
}

std::int64_t ReadTruncated(const char* text) {
  // The range test below is negated so that NaN, which fails both comparisons, also gives
  // INT64_MIN.
  double d = ReadDouble(text);
  // -2^63 is exact as a double; 2^63 is the first value out of range.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

float ReadFloat(const char* text) {
  double d = ReadDouble(text);
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    // Beyond the float range rounds to infinity; the cast itself would be
    // undefined.
    return d > 0 ? HUGE_VALF : -HUGE_VALF;
  }
  return static_cast<float>(d);
}

void FormatGeneral(double value, int precision, char* out, std::size_t size) {
  if (size == 0) return;
  if (std::isnan(value)) {
    std::snprintf(out, size, "nan");
    return;
  }
  if (std::isinf(value)) {
    std::snprintf(out, size, value < 0 ? "-inf" : "inf");
    return;
  }
  char text[80];
  std::size_t n = 0;
  auto put = [&](char c) {
    if (n + 1 < sizeof text) text[n++] = c;
  };
  // Negative zero gets no sign.
  if (std::signbit(value) && value != 0) put('-');
  if (value == 0) {
    put('0');
  } else {
    int digits = precision < 17 ? precision : 17;
    if (digits < 1) digits = 1;
    // The C library rounds correctly to the digits asked for; its exponent
    // form is taken apart and rebuilt, whatever its separator or width.
    char raw[64];
    // One digit stands before the separator, hence digits - 1. The exponent is taken after
    // rounding: 9.96 at precision 2 becomes 1.0e+01 and prints as 10.
    std::snprintf(raw, sizeof raw, "%.*e", digits - 1, std::fabs(value));
    char mantissa[24];
    int count = 0;
    const char* p = raw;
    for (; *p && *p != 'e'; ++p)
      if (*p >= '0' && *p <= '9' && count < 23) mantissa[count++] = *p;
    mantissa[count] = 0;
    int exponent = *p == 'e' ? std::atoi(p + 1) : 0;
    while (count > 1 && mantissa[count - 1] == '0') mantissa[--count] = 0;
    if (exponent >= -1 && exponent < precision) {
      if (exponent < 0) {
        put('0');
        put('.');
        for (int i = 0; i < count; ++i) put(mantissa[i]);
      } else {
        // Trimmed zeros of the integer part are put back: 1200 has mantissa "12" and exponent 3,
        // so two zeros follow.
        for (int i = 0; i <= exponent; ++i) put(i < count ? mantissa[i] : '0');
        if (count > exponent + 1) {
          put('.');
          for (int i = exponent + 1; i < count; ++i) put(mantissa[i]);
        }
      }
    } else {
      put(mantissa[0]);
      // The point stays even without a fraction: 0.05 gives 5.e-002.
      put('.');
      for (int i = 1; i < count; ++i) put(mantissa[i]);
      put('e');
      put(exponent < 0 ? '-' : '+');
      int e = exponent < 0 ? -exponent : exponent;
      char ed[8];
      int en = std::snprintf(ed, sizeof ed, "%03d", e);
      for (int i = 0; i < en; ++i) put(ed[i]);
    }
  }
  if (n > 0 && text[n - 1] == '.') --n;
  text[n] = 0;
  std::snprintf(out, size, "%s", text);
}

}  // namespace xmlnum
