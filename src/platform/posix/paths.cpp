/*
 * Turns backslashes into forward slashes; a null path gives an empty string.
 */
#include "platform/paths.h"

std::string MapWindowsPath(const char* path) {
  std::string out = path ? path : "";
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}
