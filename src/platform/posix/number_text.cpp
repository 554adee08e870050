/*
 * Parses a number with the C locale's decimal point, whatever locale the process has set.
 */
#include "platform/number_text.h"

#include <locale.h>
#include <stdlib.h>

double StrtodC(const char* text, char** end) {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text, end, c);
}
