// printf-style argument checking that matches the formatter the build uses:
// on MinGW that is its own C99 one (size_t as %zu, 64-bit as %lld), not the
// system DLL's, whose rules GCC applies to plain "printf" there.
#pragma once

#if defined(__MINGW32__)
#define RC_PRINTF_FORMAT(formatIndex, firstArg) __attribute__((format(gnu_printf, formatIndex, firstArg)))
#else
#define RC_PRINTF_FORMAT(formatIndex, firstArg) __attribute__((format(printf, formatIndex, firstArg)))
#endif
