/*
 * Answers from getenv: returns the length without the terminator when the value fits, otherwise
 * the size needed including it.
 */
#include <cstdlib>
#include <cstring>

#include "platform/environment.h"

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  const char* value = name ? std::getenv(name) : nullptr;
  if (!value) return 0;
  const std::size_t length = std::strlen(value);
  if (!buffer || size <= length) return static_cast<DWORD>(length + 1);
  std::memcpy(buffer, value, length + 1);
  return static_cast<DWORD>(length);
}
