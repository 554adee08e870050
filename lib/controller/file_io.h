// The controller's few file operations, one implementation per system
// (posix/, win32/). Settings paths come in the module's Windows form; on
// POSIX systems their backslashes become slashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace controller_files {

// A file that lines are appended to, each with a single write, so that the
// lines of several processes sharing the file do not interleave.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens (creating it if needed) the file, or standard error for "-". On
  // failure `error` says why.
  bool Open(const std::string& path, std::string* error);
  bool IsOpen() const { return handle_ != kClosed; }
  // False when the line could not be written whole.
  bool Write(const std::string& line);

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
  bool owned_ = false;
};

enum class ReadResult { kOk, kMissing, kFailed };

// Reads a regular file of at most `maxBytes` bytes whole. Anything else in
// its place (a folder, a FIFO, a device) or a larger file fails, without
// blocking on it.
ReadResult ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string* data);

// Writes `data` to a new file in the same folder, flushes it to disk and puts
// it in the place of `path`: a reader or a crash sees the old file or the new
// one, never a torn mix. An existing file keeps its permissions; through a
// symbolic link, the file it points to is replaced.
bool SaveReplacing(const std::string& path, const std::string& data);

}  // namespace controller_files
