// The module's code keeps Windows path rules (backslash separators, folder
// names ending in a backslash). Every call into the file system goes through
// this mapping, which turns backslashes into slashes; nothing else changes.
#pragma once

#include <string>

#ifdef _WIN32
// Windows takes its own paths as they are.
inline std::string MapWindowsPath(const char* path) { return path ? path : ""; }
#else
std::string MapWindowsPath(const char* path);
#endif
