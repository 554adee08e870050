// Number texts of the XML document: the readers that the typed reads use and
// the general format of the typed writes for floating-point values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xmlnum {

// Leading white space, an optional sign, decimal digits up to the first other
// character; wraps on overflow. No digits give 0.
std::int64_t ReadInt64(const char* text);
// Decimal floating-point reading independent of the process locale; no
// number gives 0.
double ReadDouble(const char* text);
// ReadDouble truncated toward zero to 64 bits; NaN and values outside the
// 64-bit range give the 64-bit minimum, as the x86 conversion does.
std::int64_t ReadTruncated(const char* text);
float ReadFloat(const char* text);

// General format with `precision` significant digits requested (at most 17
// are real, rounded; the rest are zeros): plain notation for 0 and for
// magnitudes from 0.1 up to 10^precision, otherwise d.ddd e±XXX with three
// exponent digits; zeros at the end of the fraction are dropped, and a "."
// left at the very end too. `out` needs 64 bytes.
void FormatGeneral(double value, int precision, char* out, std::size_t size);

}  // namespace xmlnum
