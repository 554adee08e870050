/*
 * Implements Win32-style file calls on POSIX descriptors. Opening maps the path, turns access and
 * disposition into open flags, checks for conflicting users of the file, and wraps the new
 * descriptor in a tagged heap object that the later handle calls look up again. Share modes are
 * emulated by that check: a lease probe first, then a scan of /proc when leases give no answer.
 * Copying fills a temporary beside the target and renames it into place, so the target never shows
 * partial content. Failure reasons travel in errno.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/paths.h"

namespace {

constexpr std::uint32_t kFileMagic = 0x46494c45u;  // "FILE"

// A HANDLE points to one of these; it owns the descriptor until CloseFileHandle closes it and
// deletes the object.
struct FileObject {
  std::uint32_t magic;
  int fd;
};

FileObject* FromHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  auto* f = static_cast<FileObject*>(h);
  return f->magic == kFileMagic ? f : nullptr;
}

// kUnavailable means the lease could not decide, which is what lets IsOpenElsewhere go on to the
// /proc scan.
enum class LeaseAnswer { kFree, kInUse, kUnavailable };

// A lease is granted only when no other descriptor (any process) holds the
// file in a conflicting way: a write lease when nobody else has it open, a read
// lease when nobody has it open for writing. The lease is dropped at once. A
// break signal could only arrive in the moment between taking the lease and
// clearing the owner; it is pointed at SIGWINCH, which is ignored by default,
// so a host that does not expect SIGIO is never killed by it.
LeaseAnswer LeaseProbe(const char* path, bool writersOnly) {
  // O_NONBLOCK keeps the open from waiting on a FIFO or on the holder of a lease.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // A path that does not exist has nothing to conflict with; other failures, such as missing
  // permission, leave the question undecided.
  if (fd < 0) return errno == ENOENT ? LeaseAnswer::kFree : LeaseAnswer::kUnavailable;
  LeaseAnswer answer = LeaseAnswer::kFree;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return LeaseAnswer::kUnavailable;
  }
  ::fcntl(fd, F_SETSIG, SIGWINCH);
  // The kernel grants a read lease only on a read-only descriptor, so the open above must stay
  // O_RDONLY.
  if (::fcntl(fd, F_SETLEASE, writersOnly ? F_RDLCK : F_WRLCK) == 0) {
    ::fcntl(fd, F_SETOWN, 0);
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN || errno == EBUSY) {
    answer = LeaseAnswer::kInUse;
  } else {
    answer = LeaseAnswer::kUnavailable;  // EACCES (not ours), EINVAL (no leases here)
  }
  ::close(fd);
  return answer;
}

// True for a non-empty run of digits, which picks PIDs and descriptor numbers out of entries such
// as "self", "." and "..".
bool IsNumber(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The access mode of an open descriptor, from /proc/PID/fdinfo/FD ("flags:" in
// octal).
bool FdIsWriter(const std::string& fdinfo) {
  FILE* f = std::fopen(fdinfo.c_str(), "re");
  if (!f) return true;  // cannot tell: count it
  char line[256];
  bool writer = true;
  while (std::fgets(line, sizeof line, f)) {
    if (!std::strncmp(line, "flags:", 6)) {
      // For "flags: 0100002" the access bits are 2, O_RDWR, so a writer; 0100000 leaves 0,
      // O_RDONLY. Read as decimal, the bits would come out wrong.
      unsigned long flags = std::strtoul(line + 6, nullptr, 8);
      writer = (flags & O_ACCMODE) != O_RDONLY;
      break;
    }
  }
  std::fclose(f);
  return writer;
}

// Looks for a mapping of the file, which can outlive the descriptor it was made from. With
// writersOnly the mapping must be both writable and shared, because writes to a private one never
// reach the file.
bool MapsHold(const std::string& maps, const struct stat& target, bool writersOnly) {
  FILE* f = std::fopen(maps.c_str(), "re");
  if (!f) return false;
  char line[4096 + 128];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    char perms[8] = {};
    unsigned long long offset = 0, inode = 0;
    unsigned int maj = 0, min = 0;
    // The address range is matched but not stored, so a usable line yields five fields: "7f10-7f20
    // rw-s 00001000 08:01 1234 /a" gives rw-s, offset 0x1000, device 8:1 and inode 1234.
    if (std::sscanf(line, "%*x-%*x %7s %llx %x:%x %llu", perms, &offset, &maj, &min, &inode) != 5) continue;
    // Inode numbers repeat across filesystems, so the device must match too.
    if (inode != static_cast<unsigned long long>(target.st_ino) || makedev(maj, min) != target.st_dev) continue;
    if (!writersOnly || (std::strchr(perms, 'w') && std::strchr(perms, 's'))) found = true;
  }
  std::fclose(f);
  return found;
}

// Compares files by device and inode rather than by name, so other hard links to the target match
// as well. The calling process is among those scanned: a file it already holds open counts as in
// use.
bool ProcScan(const char* path, bool writersOnly) {
  struct stat target;
  if (::stat(path, &target) != 0) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (!found) {
    dirent* p = ::readdir(proc);
    if (!p) break;
    if (!IsNumber(p->d_name)) continue;
    std::string base = std::string("/proc/") + p->d_name;
    if (DIR* fds = ::opendir((base + "/fd").c_str())) {
      while (!found) {
        dirent* e = ::readdir(fds);
        if (!e) break;
        if (!IsNumber(e->d_name)) continue;
        struct stat st;
        std::string link = base + "/fd/" + e->d_name;
        // stat follows the /proc link to the open file; a descriptor closed since readdir fails
        // here and is skipped.
        if (::stat(link.c_str(), &st) != 0) continue;
        if (st.st_dev != target.st_dev || st.st_ino != target.st_ino) continue;
        if (!writersOnly || FdIsWriter(base + "/fdinfo/" + e->d_name)) found = true;
      }
      ::closedir(fds);
    }
    if (!found) found = MapsHold(base + "/maps", target, writersOnly);
  }
  ::closedir(proc);
  return found;
}

// 0 is a valid answer, for OPEN_EXISTING, so an unknown disposition has to be marked by -1.
int DispositionFlags(DWORD disposition) {
  switch (disposition) {
    case CREATE_NEW: return O_CREAT | O_EXCL;
    case CREATE_ALWAYS: return O_CREAT | O_TRUNC;
    case OPEN_EXISTING: return 0;
    case OPEN_ALWAYS: return O_CREAT;
    case TRUNCATE_EXISTING: return O_TRUNC;
    default: return -1;
  }
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened as
// a folder or prefixed to a name.
std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// write may take fewer bytes than asked: of 100 bytes with 60 taken, p advances by 60 and 40
// remain for the next round. On failure errno is left for the caller.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

namespace platform_files {

// With kLease an undecided probe counts as not in use, and with kProcScan the probe is skipped;
// otherwise the scan settles what the lease could not.
bool IsOpenElsewhere(const char* posixPath, bool writersOnly, OpenCheck how) {
  if (how != OpenCheck::kProcScan) {
    LeaseAnswer a = LeaseProbe(posixPath, writersOnly);
    if (a != LeaseAnswer::kUnavailable || how == OpenCheck::kLease) return a == LeaseAnswer::kInUse;
  }
  return ProcScan(posixPath, writersOnly);
}

}  // namespace platform_files

// The unnamed arguments are ignored. A successful handle must be released with CloseFileHandle; a
// failure gives INVALID_HANDLE_VALUE, not null.
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, void*, DWORD disposition, DWORD, HANDLE) {
  if (!path || !*path) {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  int flags = DispositionFlags(disposition);
  if (flags < 0) {
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  const bool reads = access & GENERIC_READ;
  const bool writes = access & GENERIC_WRITE;
  // Linux would truncate through a read-only descriptor; Windows refuses.
  if (disposition == TRUNCATE_EXISTING && !writes) {
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  // Access with neither bit set still opens read-only.
  if (writes)
    flags |= reads ? O_RDWR : O_WRONLY;
  else
    flags |= O_RDONLY;
  std::string p = MapWindowsPath(path);

  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return INVALID_HANDLE_VALUE;
    }
    // The file's existence is the reason, even when it is also in use.
    if (disposition == CREATE_NEW) {
      errno = EEXIST;
      return INVALID_HANDLE_VALUE;
    }
    // Checked before the open so that a refused open never truncates.
    const bool exclusive = !(shareMode & FILE_SHARE_READ) || writes || (flags & O_TRUNC);
    // exclusive tolerates no other user of the file; noWriters alone objects only to writers. A
    // GENERIC_READ open of an existing file with just FILE_SHARE_READ has exclusive false and
    // noWriters true, so the check below asks about writers only.
    const bool noWriters = !(shareMode & FILE_SHARE_WRITE);
    if ((exclusive || noWriters) && platform_files::IsOpenElsewhere(p.c_str(), !exclusive)) {
      errno = EBUSY;
      return INVALID_HANDLE_VALUE;
    }
  }
  // O_NONBLOCK matters if the path has become a FIFO since the stat, where a plain open could
  // hang; it is cleared again once the file proves regular.
  int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  // Repeated on the descriptor, because the path may have been missing or named something else at
  // the earlier stat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto* f = new (std::nothrow) FileObject{kFileMagic, fd};
  if (!f) {
    ::close(fd);
    errno = ENOMEM;
    return INVALID_HANDLE_VALUE;
  }
  return f;
}

// Reads until toRead bytes, end of file or an error. End of file is still success: with 10 bytes
// left and 16 asked for, *read is 10 and the result TRUE.
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, void*) {
  if (read) *read = 0;
  FileObject* f = FromHandle(file);
  if (!f || (!buffer && toRead)) {
    // A null buffer is an error only when there are bytes to move.
    errno = f ? EFAULT : EBADF;
    return FALSE;
  }
  DWORD done = 0;
  while (done < toRead) {
    ssize_t n = ::read(f->fd, static_cast<char*>(buffer) + done, toRead - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (read) *read = done;
      return FALSE;
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (read) *read = done;
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, void*) {
  if (written) *written = 0;
  FileObject* f = FromHandle(file);
  if (!f || (!buffer && toWrite)) {
    errno = f ? EFAULT : EBADF;
    return FALSE;
  }
  DWORD done = 0;
  while (done < toWrite) {
    ssize_t n = ::write(f->fd, static_cast<const char*>(buffer) + done, toWrite - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes written before the error stay in the file, so their count is reported along with
      // FALSE.
      if (written) *written = done;
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return TRUE;
}

// Returns the low 32 bits of the new position. The distance is a signed 64-bit value when
// distanceHigh is given, otherwise a signed 32-bit one.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method) {
  FileObject* f = FromHandle(file);
  int whence = method == FILE_BEGIN     ? SEEK_SET
               : method == FILE_CURRENT ? SEEK_CUR
               : method == FILE_END     ? SEEK_END
                                        : -1;
  if (!f || whence < 0) {
    errno = f ? EINVAL : EBADF;
    return INVALID_SET_FILE_POINTER;
  }
  std::int64_t d = distance;
  // Both halves pass through unsigned types so that the low half's sign cannot spill into the high
  // half: high 1 with low 0 is 4294967296, and high -1 with low -16 is -16.
  if (distanceHigh)
    d = static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distanceHigh)) << 32) |
                                  static_cast<std::uint32_t>(distance));
  // Without a high part the answer must fit 32 bits; a move that would not
  // is refused before it is made, so a failure never moves the position.
  const off_t before = distanceHigh ? 0 : ::lseek(f->fd, 0, SEEK_CUR);
  if (before < 0) return INVALID_SET_FILE_POINTER;
  off_t pos = ::lseek(f->fd, static_cast<off_t>(d), whence);
  if (pos < 0) return INVALID_SET_FILE_POINTER;
  // 0xFFFFFFFF is refused as well, since it would read as the failure value. The seek has already
  // happened here, so the old position is restored.
  if (!distanceHigh && pos > 0xFFFFFFFEll) {
    ::lseek(f->fd, before, SEEK_SET);
    errno = EOVERFLOW;
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<std::uint64_t>(pos) >> 32);
  // A position whose low part reads as the failure value is told apart by
  // a cleared errno, as Windows clears its last error.
  if (static_cast<DWORD>(pos) == INVALID_SET_FILE_POINTER) errno = 0;
  return static_cast<DWORD>(pos);
}

DWORD GetFileSize(HANDLE file, DWORD* sizeHigh) {
  FileObject* f = FromHandle(file);
  if (!f) {
    errno = EBADF;
    return INVALID_FILE_SIZE;
  }
  struct stat st;
  if (::fstat(f->fd, &st) != 0) return INVALID_FILE_SIZE;
  auto size = static_cast<std::uint64_t>(st.st_size);
  // A size of 5 GiB, 0x140000000, stores 1 in *sizeHigh and returns 0x40000000.
  if (sizeHigh) {
    *sizeHigh = static_cast<DWORD>(size >> 32);
  } else if (size >> 32) {
    errno = EOVERFLOW;  // refused rather than cut to its low 32 bits
    return INVALID_FILE_SIZE;
  }
  // A low half equal to INVALID_FILE_SIZE is a real size here; the zero errno tells it from a
  // failure.
  if (static_cast<DWORD>(size) == INVALID_FILE_SIZE) errno = 0;
  return static_cast<DWORD>(size);
}

BOOL CloseFileHandle(HANDLE file) {
  FileObject* f = FromHandle(file);
  if (!f) {
    errno = EBADF;
    return FALSE;
  }
  f->magic = 0;
  // The object is deleted whatever close returns, so the handle must not be used again even after
  // FALSE.
  int rc = ::close(f->fd);
  delete f;
  return rc == 0 ? TRUE : FALSE;
}

// The temporary lives in the target's own folder to keep the rename within one filesystem. Up to
// that rename, a failure leaves an existing target untouched.
BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL failIfExists) {
  if (!existing || !target) {
    errno = EINVAL;
    return FALSE;
  }
  std::string from = MapWindowsPath(existing), to = MapWindowsPath(target);
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) return FALSE;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    errno = EINVAL;
    return FALSE;
  }
  struct stat tst;
  if (::stat(to.c_str(), &tst) == 0) {
    if (failIfExists) {
      ::close(in);
      errno = EEXIST;
      return FALSE;
    }
    if (!S_ISREG(tst.st_mode)) {
      ::close(in);
      errno = EISDIR;
      return FALSE;
    }
    if (platform_files::IsOpenElsewhere(to.c_str(), false)) {
      ::close(in);
      errno = EBUSY;
      return FALSE;
    }
  }
  std::string folder = FolderOf(to);
  std::string temp = folder + "/.~" + BaseName(to) + ".XXXXXX";
  // For "/d/a.txt" the template is "/d/.~a.txt.XXXXXX"; mkostemp rewrites the X's in place, so
  // temp then holds the real name. The file starts with owner-only permissions until fchmod
  // applies the source's mode.
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    ::close(in);
    return FALSE;
  }
  bool ok = true;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out, buf, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  // Kept now because the close that follows may overwrite errno.
  int saved = errno;
  ::close(in);
  // The data is synced before the rename, so that after a crash the target's name does not lead to
  // unwritten content.
  ok = ok && ::fchmod(out, st.st_mode & 07777) == 0 && ::fsync(out) == 0;
  if (!ok) saved = errno;
  if (::close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok) {
    // RENAME_NOREPLACE makes the kernel refuse a target that appeared after the stat above; a
    // plain rename would replace it.
    int rc = failIfExists ? ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE)
                          : ::rename(temp.c_str(), to.c_str());
    if (rc != 0) {
      ok = false;
      saved = errno;
    }
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = saved;
    return FALSE;
  }
  // The rename is only durable once the folder is on disk too.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The target is already in place, so a failure to sync the folder does not fail the copy.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return TRUE;
}

BOOL DeleteFileA(LPCSTR path) {
  if (!path) {
    errno = EINVAL;
    return FALSE;
  }
  std::string p = MapWindowsPath(path);
  struct stat st;
  // lstat examines a symbolic link itself, matching unlink: a link to a folder can be deleted, a
  // folder cannot.
  if (::lstat(p.c_str(), &st) != 0) return FALSE;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return FALSE;
  }
  return ::unlink(p.c_str()) == 0 ? TRUE : FALSE;
}

BOOL CreateDirectoryA(LPCSTR path, void*) {
  if (!path || !*path) {
    errno = ENOENT;
    return FALSE;
  }
  std::string p = MapWindowsPath(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Trailing slashes are gone by now, "/a/b//" being "/a/b", while a lone "/" stays. An existing
  // path fails with EEXIST.
  return ::mkdir(p.c_str(), 0777) == 0 ? TRUE : FALSE;
}

// Null sorts before any string and equals null. Only A to Z are folded, whatever the locale, and
// bytes compare unsigned, so 0xE9 sorts after 'z'.
int lstrcmpiA(LPCSTR a, LPCSTR b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + 32);
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + 32);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (!ca) return 0;
  }
}
