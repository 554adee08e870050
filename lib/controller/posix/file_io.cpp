/*
 * Carries out the controller's file work with POSIX calls: appending log lines, reading a settings
 * file whole and replacing one. Settings paths pass through MapPath, while a log path is opened as
 * given. Both writing paths rest on WriteAll, which resumes short or interrupted writes.
 * Replacement fills a temporary file first and renames it last, so a failure before the rename
 * leaves the old file as it was.
 */
#include "file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace controller_files {

namespace {

std::string MapPath(const std::string& name) {
  std::string out = name;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Resumes after a short write: if 4 of 10 bytes went out, the next call sends the 6 starting at
// data + 4.
bool WriteAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

AppendFile::~AppendFile() {
  // Standard error is only borrowed, so owned_ stays false for it and it is not closed here.
  if (owned_) ::close(static_cast<int>(handle_));
}

bool AppendFile::Open(const std::string& path, std::string* error) {
  if (path == "-") {
    handle_ = STDERR_FILENO;
    return true;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  handle_ = fd;
  owned_ = true;
  return true;
}

bool AppendFile::Write(const std::string& line) {
  // With O_APPEND one write is one append.
  return IsOpen() && WriteAll(static_cast<int>(handle_), line.data(), line.size());
}

ReadResult ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string* data) {
  // Non-blocking so that a FIFO in the file's place cannot hang us.
  int fd = ::open(MapPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // Only ENOENT counts as missing; a file that exists but cannot be opened must not look like a
  // new one.
  if (fd < 0) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return ReadResult::kFailed;
  }
  data->clear();
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Checked again because the file may have grown since fstat.
    if (n < 0 || data->size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    data->append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadResult::kOk;
}

bool SaveReplacing(const std::string& target, const std::string& data) {
  std::string path = MapPath(target);
  struct stat st;
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real)) path = real;
    exists = ::stat(path.c_str(), &st) == 0;
  }
  mode_t mode = exists ? (st.st_mode & 07777) : 0644;

  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "conf/app.ini" this is "conf/.app.ini.tmpXXXXXX"; rename works only within one file
  // system, hence the same folder.
  std::string temp = folder + "/." + base + ".tmpXXXXXX";
  std::vector<char> tempName(temp.begin(), temp.end());
  tempName.push_back(0);
  int fd = ::mkostemp(tempName.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // The data must reach the disk before the rename gives it the real name.
  bool ok = WriteAll(fd, data.data(), data.size()) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // close comes first in the condition so that it runs even after a failure.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tempName.data(), path.c_str()) != 0) {
    ::unlink(tempName.data());
    return false;
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace controller_files
