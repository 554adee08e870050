// File calls of the upgrade code. On Windows they are the system's own, share
// modes included. Elsewhere they are built on POSIX files: paths are Windows
// paths (backslashes) and go through MapWindowsPath.
//
// Linux has no share modes, so they are checked once, when a file is opened:
// a handle that denies others reading, that may write, or that truncates is
// refused while anybody else (another process or another descriptor of this
// one, a mapping or a loaded library included) has the file open, as a
// Windows image or reader would deny it; a handle that denies others writing
// is refused while anybody else has the file open for writing. Once open, a
// handle does not keep later openers out.
#pragma once

#include <cstdint>

#include "platform/win32.h"

#ifdef _WIN32

// File handles close like any other handle there.
inline BOOL CloseFileHandle(HANDLE file) { return CloseHandle(file); }

#else

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Opens a regular file (folders, devices and pipes are refused). Returns
// INVALID_HANDLE_VALUE on failure, with errno set.
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, void* security, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, void* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped);
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh);
// Closes a handle from CreateFileA. File handles are not thread handles, so
// they have a close of their own.
BOOL CloseFileHandle(HANDLE file);

// Copies to a new file in the target's folder and renames it over the target,
// so the target is either the old file or the whole new one. Fails (EBUSY)
// when the target is in use, as a running module cannot be replaced.
BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL failIfExists);
BOOL DeleteFileA(LPCSTR path);
// One level; fails when the folder exists or its parent does not.
BOOL CreateDirectoryA(LPCSTR path, void* security);
// Compares without regard to ASCII case: <0, 0 or >0.
int lstrcmpiA(LPCSTR a, LPCSTR b);

namespace platform_files {

// How "is the file open elsewhere" is found out. A lease (F_SETLEASE) tells
// exactly, for files we own on file systems that have leases; otherwise the
// descriptors and mappings listed under /proc are looked through, which sees
// only the processes we may inspect.
enum class OpenCheck { kAuto, kLease, kProcScan };

// True when a file (a POSIX path) is open anywhere, this process included;
// with writersOnly, only opens for writing (and shared writable mappings)
// count. A file that does not exist is open nowhere.
bool IsOpenElsewhere(const char* posixPath, bool writersOnly, OpenCheck how = OpenCheck::kAuto);

}  // namespace platform_files

#endif
