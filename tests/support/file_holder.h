// Holds a file the way a running host holds a module, for as long as the
// object lives: open for reading, open for writing, or only mapped (the
// descriptor closed, as the loader leaves a library). A child process on
// Linux; on Windows, whose share modes bind every handle, the test's own.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

enum class Hold { kRead, kWrite, kMapOnly };

class FileHolder {
 public:
  explicit FileHolder(const std::string& path, Hold how = Hold::kMapOnly);
  ~FileHolder();
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  // Whether the child holds the file.
  bool ok() const { return ok_; }
  // Lets the file go before the object does.
  void Release();

 private:
  // POSIX: the child's process id and the pipe that lets it go; Windows:
  // the file's handle and the mapped view.
  std::intptr_t holder_ = -1;
  std::intptr_t release_ = -1;
  bool ok_ = false;
};

}  // namespace test_support
