/*
 * Keeps a file open or mapped in a forked child until it is released. The child writes one byte to
 * the ready pipe once it has the file, then blocks on the release pipe until the parent closes its
 * end.
 */
#include "support/file_holder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

FileHolder::FileHolder(const std::string& path, Hold how) {
  int ready[2], release[2];
  if (pipe(ready) != 0) return;
  if (pipe(release) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  const char* name = path.c_str();
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(release[1]);
    int fd = open(name, how == Hold::kWrite ? O_RDWR : O_RDONLY);
    if (fd < 0) _exit(1);
    if (how == Hold::kMapOnly) {
      if (mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) _exit(1);
      // A mapping outlives its descriptor, so from here the mapping alone holds the file.
      close(fd);
    }
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that exits early makes the read below
  // return 0 instead of blocking, and ok_ becomes false.
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  char c = 0;
  holder_ = pid;
  ok_ = pid > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
}

FileHolder::~FileHolder() { Release(); }

void FileHolder::Release() {
  // Closing the pipe ends the child's read, so it must come before waitpid. Both members are then
  // -1, which makes a second call do nothing.
  if (release_ >= 0) close(static_cast<int>(release_));
  release_ = -1;
  if (holder_ > 0) waitpid(static_cast<pid_t>(holder_), nullptr, 0);
  holder_ = -1;
}

}  // namespace test_support
