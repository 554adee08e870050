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
//
// Failures: every call below that can fail reports it through its result
// (FALSE, INVALID_HANDLE_VALUE, INVALID_SET_FILE_POINTER, INVALID_FILE_SIZE)
// and leaves the reason in errno; in a Windows build, where these names are
// the system's own calls, the reason is GetLastError(). Callers test the
// result, and use the reason only to tell the two ambiguous answers below
// apart or to log it: errno values and Windows error numbers differ.
//
// "A handle that is not open" below means INVALID_HANDLE_VALUE or null, which
// every call refuses with EBADF. A handle that has been closed must not be
// passed at all: its memory is gone here, and on Windows its value may
// already name another object.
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
// INVALID_HANDLE_VALUE on failure: EEXIST (CREATE_NEW on an existing file),
// ENOENT, EISDIR, EBUSY (refused by the share modes above), EINVAL (an
// unknown disposition, or TRUNCATE_EXISTING without GENERIC_WRITE, which
// Windows refuses too), or what open(2) gave. `security`, the attributes and
// `templateFile` are ignored; the handle is synchronous (no overlapped I/O).
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, void* security, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
// Reads until `toRead` bytes have come or the file ends: TRUE with *read the
// count, fewer than asked only at the end of the file and 0 there. FALSE on a
// handle that is not open (EBADF), one not opened for reading (EBADF), a null
// buffer with a non-zero count (EFAULT) or a read error; *read is then not to
// be relied on (here it counts the bytes read before the error). `read` may
// be null here but not on Windows; `overlapped` must be null.
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, void* overlapped);
// Writes all `toWrite` bytes or fails: TRUE with *written == toWrite; FALSE
// as for ReadFile, or for a full disk (ENOSPC) and other write errors, with
// *written not to be relied on (here the bytes written before the error).
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped);
// Moves the position and returns its low 32 bits; with `distanceHigh` the
// distance is the 64-bit value high:distance and *distanceHigh receives the
// new position's high part. Fails with INVALID_SET_FILE_POINTER: a handle
// that is not open (EBADF), an unknown method or a negative position
// (EINVAL), or, without `distanceHigh`, a position that does not fit 32 bits
// (EOVERFLOW here; a Windows build gives no such guarantee, so keep to
// `distanceHigh` for positions past 4 GiB). A failure leaves the position and
// *distanceHigh as they were. With `distanceHigh` a position whose low part
// is 0xFFFFFFFF also returns INVALID_SET_FILE_POINTER, but succeeds with the
// reason cleared to 0; so whenever the result is INVALID_SET_FILE_POINTER a
// caller that passed `distanceHigh` tests the reason: non-zero is a failure.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);
// The file's size, its high 32 bits in *sizeHigh. Fails with INVALID_FILE_SIZE
// for a handle that is not open (EBADF) or when fstat fails. Without
// `sizeHigh` a file of 4 GiB or more fails here (EOVERFLOW), while Windows
// answers its low 32 bits: pass `sizeHigh` unless the file is known to be
// smaller. A size whose low part is 0xFFFFFFFF returns INVALID_FILE_SIZE
// with the reason cleared to 0, as for SetFilePointer.
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh);
// Closes a handle from CreateFileA. File handles are not thread handles, so
// they have a close of their own (CloseHandle in a Windows build). FALSE for
// a handle that is not open (EBADF) or when close(2) reports an error
// (its errno); either way the handle is gone and must not be used again.
BOOL CloseFileHandle(HANDLE file);

// Copies to a new file in the target's folder and renames it over the target,
// so the target is either the old file or the whole new one. Fails (EBUSY)
// when the target is in use, as a running module cannot be replaced.
// Other failures: EEXIST (failIfExists and the target exists), EISDIR (the
// target is a folder), EINVAL (the source is not a regular file), or the
// errno of the step that failed; a failed copy leaves no temporary file.
BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL failIfExists);
// Removes a file (a symbolic link itself, not what it points to). FALSE with
// ENOENT when it does not exist, EISDIR for a folder, EINVAL for a null path,
// or unlink(2)'s errno. A file that is open elsewhere is removed here (the
// holder keeps its copy until it closes it) but refused on Windows unless it
// was opened with FILE_SHARE_DELETE: callers must expect either outcome.
BOOL DeleteFileA(LPCSTR path);
// One level; fails when the folder exists (EEXIST) or its parent does not
// (ENOENT).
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
