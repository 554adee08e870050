// Loading shared libraries by Windows-style path. The module's code names
// libraries the way its host lays them out ("...\\control\\IScreenController.dll").
// On Windows these are the system's own calls and a name is loaded as
// written. Elsewhere LoadLibraryA maps such a name onto this file system:
// backslashes become slashes and a trailing ".dll" (any case) becomes ".so",
// so that name loads ".../control/IScreenController.so".
#pragma once

#include <string>

#include "platform/win32.h"

#ifdef _WIN32

// GetModuleHandleExA's flags the module uses (Windows' own values).
constexpr DWORD kModuleHandleFromAddress = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
constexpr DWORD kModuleHandleUnchangedRefcount = GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;

inline std::string MapLibraryPath(const char* fileName) { return fileName ? fileName : ""; }

#else

// dlopen of the mapped path (symbols bound now, kept local). Null on
// failure, with the reason in dlerror() (GetLastError() in a Windows build).
HMODULE LoadLibraryA(const char* fileName);

// dlsym; null when the library or the symbol is missing (dlerror() says
// which, for a non-null module).
void* GetProcAddress(HMODULE module, const char* procName);

// dlclose. TRUE when the handle was released; FALSE for a null handle or
// when dlclose refused (dlerror()).
BOOL FreeLibrary(HMODULE module);

// With a null module: the full path of the host process's executable (from
// /proc/self/exe), written with backslashes so that code which cuts a path
// after its last backslash finds the executable's folder. With a loaded
// module's handle: that library's path, written the same way. Returns the
// length written without the terminator; when the path does not fit, the
// buffer holds its first size - 1 characters, terminated, and the result is
// `size`. 0 on failure.
DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);

// GetModuleHandleExA with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS and
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, the only use the module has:
// the handle of the loaded library (or executable) whose code or data holds
// `address`, without a reference of its own (never FreeLibrary it). FALSE
// when no loaded object holds the address.
constexpr DWORD kModuleHandleFromAddress = 0x4;
constexpr DWORD kModuleHandleUnchangedRefcount = 0x2;
BOOL GetModuleHandleExA(DWORD flags, const void* address, HMODULE* module);

// The mapping LoadLibraryA applies, for tests and logs.
std::string MapLibraryPath(const char* fileName);

#endif
