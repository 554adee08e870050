// The module's code keeps Windows path rules (backslash separators, folder
// names ending in a backslash). Every call into the file system goes through
// this mapping, which turns backslashes into slashes; nothing else changes.
#pragma once

#include <string>

std::string MapWindowsPath(const char* path);
