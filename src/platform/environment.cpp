#include "platform/environment.h"

std::string EnvironmentSetting(const char* name) {
  char small[260];
  DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
  if (n < sizeof small) return std::string(small, n);
  // Asked again with the size named: the value may change in between, and a
  // second refusal is read as no value rather than looping.
  std::string big(n, '\0');
  n = GetEnvironmentVariableA(name, big.data(), n);
  if (n >= big.size()) return std::string();
  big.resize(n);
  return big;
}
