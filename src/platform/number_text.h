// Number texts travel between machines, so they are read the same way
// whatever the process locale's decimal separator is.
#pragma once

// strtod in the "C" locale.
double StrtodC(const char* text, char** end);
