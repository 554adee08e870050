// A child process that holds a file the way a running host holds a module,
// for as long as the object lives: open for reading, open for writing, or
// only mapped (the descriptor closed, as the loader leaves a library).
#pragma once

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
  int pid_ = -1;
  int release_ = -1;
  bool ok_ = false;
};

}  // namespace test_support
