/*
 * Appends text to a file or to standard error, reads a whole file under a size cap, and replaces a
 * file's content through a temporary one. Handles are kept as integers and cast back for each
 * system call. Appending and replacing share one loop that finishes partial writes, so either the
 * whole buffer went out or the call fails.
 */
#include "file_io.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace controller_files {

namespace {

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Strips the line end and full stop that system messages carry: "Access is denied.\r\n" becomes
// "Access is denied".
std::string ErrorText(DWORD code) {
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) text[--n] = 0;
  // Covers both a code without a message and a message stripped to nothing.
  if (n == 0) std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(code));
  return text;
}

bool WriteAll(HANDLE h, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // WriteFile takes a 32-bit count, so larger buffers go in pieces of at most 1 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD written = 0;
    // A write that succeeds with zero bytes counts as failure, or the loop would never end.
    if (!WriteFile(h, data + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

}  // namespace

AppendFile::~AppendFile() {
  // Standard error belongs to the process and is left open.
  if (owned_) CloseHandle(AsHandle(handle_));
}

bool AppendFile::Open(const std::string& path, std::string* error) {
  if (path == "-") {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
      if (error) *error = "no standard error";
      return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
  }
  // Append-only access makes every write land at the end of the file, also
  // when other processes append to it at the same time.
  HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = ErrorText(GetLastError());
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  owned_ = true;
  return true;
}

// Adds no line end; after a failure, part of the line may already be written.
bool AppendFile::Write(const std::string& line) {
  return IsOpen() && WriteAll(AsHandle(handle_), line.data(), line.size());
}

ReadResult ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string* data) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ReadResult::kMissing : ReadResult::kFailed;
  }
  LARGE_INTEGER size{};
  // Pipes and consoles are refused, since they have no fixed size and could block. A file of
  // exactly maxBytes passes.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size) || size.QuadPart < 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > maxBytes) {
    CloseHandle(h);
    return ReadResult::kFailed;
  }
  data->clear();
  char chunk[65536];
  for (;;) {
    DWORD n = 0;
    // The size is checked again because sharing lets others extend the file during the read. On
    // this failure, data keeps what was read so far.
    if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr) || data->size() + n > maxBytes) {
      CloseHandle(h);
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    data->append(chunk, n);
  }
  CloseHandle(h);
  return ReadResult::kOk;
}

bool SaveReplacing(const std::string& target, const std::string& data) {
  std::string path = target;
  // Through a symbolic link, the file it points to.
  HANDLE existing = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    char real[MAX_PATH * 4];
    DWORD n = GetFinalPathNameByHandleA(existing, real, sizeof real, FILE_NAME_NORMALIZED);
    // A result at or above the buffer size is the length needed, not a name; the path then stays
    // as given.
    if (n > 0 && n < sizeof real) path = real;
    CloseHandle(existing);
  }
  std::size_t slash = path.find_last_of("\\/");
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  std::string temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp%08lx%02u", static_cast<unsigned long>(GetTickCount()), attempt);
    // The temporary file sits beside the target because the final move cannot cross volumes. For
    // a.ini at tick 0x1234, the first try is .a.ini.tmp0000123400.
    temp = folder + "\\." + base + suffix;
    h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CREATE_NEW never overwrites another writer's file; only a name clash is worth another try.
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = WriteAll(h, data.data(), data.size()) && FlushFileBuffers(h);
  // Closing comes first in the expression so that it also happens after a failed write. The handle
  // shares nothing, so the move or delete below needs it closed.
  ok = CloseHandle(h) && ok;
  if (!ok || !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileA(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace controller_files
