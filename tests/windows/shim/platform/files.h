// Stands in, for this folder's test build only, for the Windows side of
// src/platform/files.h: the real file calls, and the close the module's code
// uses for file handles.
#pragma once

#include "platform/win32.h"

inline BOOL CloseFileHandle(HANDLE file) { return CloseHandle(file); }
