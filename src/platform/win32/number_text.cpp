/*
 * Parses a double with '.' as decimal point, whatever the program's locale.
 */
#include "platform/number_text.h"

#include <locale.h>
#include <stdlib.h>

double StrtodC(const char* text, char** end) {
  static _locale_t c = _create_locale(LC_ALL, "C");
  return _strtod_l(text, end, c);
}
