// The cabinet writer on cabinet.dll's FCI. FCI does all its input and output
// through file callbacks: here the member, FCI's scratch files and the
// cabinet are buffers in memory, and only the finished cabinet reaches the
// disk, written beside the target and moved over it.
#include "platform/cabinet_writer.h"

#include <windows.h>

#include <fci.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace platform_cabinet {
namespace {

const char kMemberFile[] = "member";
const char kCabinetFile[] = "cabinet";

// Each open has its own position but shares the bytes, so data written through one handle is seen
// through the others.
struct OpenFile {
  std::shared_ptr<std::string> bytes;
  std::size_t pos = 0;
};

// The files FCI sees, by name; a deleted file stays readable through the
// handles still open on it.
struct Files {
  std::map<std::string, std::shared_ptr<std::string>> byName;
  std::map<INT_PTR, OpenFile> open;
  INT_PTR nextHandle = 1;
  int tempCount = 0;
  USHORT date = 0, time = 0;
};

// FCICreate is given the address of the Files object as its user pointer, and FCI hands it back to
// callbacks as pv.
Files& Of(void* pv) { return *static_cast<Files*>(pv); }

// An existing file keeps its contents unless _O_TRUNC is given; a missing one is an error unless
// _O_CREAT is. Handles count up from 1 and are not reused, so a closed handle stays invalid and
// none equals the -1 that reports failure.
INT_PTR OpenNamed(Files& files, const std::string& name, int oflag, int* err) {
  auto it = files.byName.find(name);
  if (it == files.byName.end()) {
    if (!(oflag & _O_CREAT)) {
      *err = ENOENT;
      return -1;
    }
    it = files.byName.emplace(name, std::make_shared<std::string>()).first;
  } else if (oflag & _O_TRUNC) {
    it->second->clear();
  }
  INT_PTR h = files.nextHandle++;
  files.open[h] = OpenFile{it->second, 0};
  return h;
}

// The pointer leads into the map and holds until that handle is closed; opening other files does
// not move it.
OpenFile* Find(void* pv, INT_PTR hf, int* err) {
  auto it = Of(pv).open.find(hf);
  if (it != Of(pv).open.end()) return &it->second;
  *err = EBADF;
  return nullptr;
}

FNFCIALLOC(Alloc) { return std::malloc(cb); }
FNFCIFREE(Free) { std::free(memory); }

FNFCIOPEN(Open) {
  (void)pmode;
  return OpenNamed(Of(pv), pszFile, oflag, err);
}

FNFCIREAD(Read) {
  OpenFile* f = Find(pv, hf, err);
  if (!f) return static_cast<UINT>(-1);
  // Seek may leave the position past the end, where the plain subtraction would wrap to a huge
  // count. With 10 bytes and the position at 8, a request for 5 copies 2; at 12 it copies none and
  // returns 0, the end of the file.
  std::size_t left = f->pos < f->bytes->size() ? f->bytes->size() - f->pos : 0;
  UINT n = cb < left ? cb : static_cast<UINT>(left);
  if (n) std::memcpy(memory, f->bytes->data() + f->pos, n);
  f->pos += n;
  return n;
}

FNFCIWRITE(Write) {
  OpenFile* f = Find(pv, hf, err);
  if (!f) return static_cast<UINT>(-1);
  // Writing past the end fills the gap with zeros: 4 bytes written at 12 into a 10-byte file make
  // it 16 long, with bytes 10 and 11 zero.
  if (f->bytes->size() < f->pos + cb) f->bytes->resize(f->pos + cb);
  if (cb) std::memcpy(f->bytes->data() + f->pos, memory, cb);
  f->pos += cb;
  return cb;
}

FNFCICLOSE(Close) {
  if (Of(pv).open.erase(hf)) return 0;
  *err = EBADF;
  return -1;
}

FNFCISEEK(Seek) {
  OpenFile* f = Find(pv, hf, err);
  if (!f) return -1;
  long long base = seektype == SEEK_CUR   ? static_cast<long long>(f->pos)
                   : seektype == SEEK_END ? static_cast<long long>(f->bytes->size())
                                          : 0;
  long long to = base + dist;
  // The new position is returned as a signed 32-bit number in which -1 means failure, so larger or
  // negative positions are refused.
  if (to < 0 || to > 0x7FFFFFFF) {
    *err = EINVAL;
    return -1;
  }
  f->pos = static_cast<std::size_t>(to);
  return static_cast<__LONG32>(to);
}

FNFCIDELETE(Delete) {
  (void)err;
  Of(pv).byName.erase(pszFile);
  return 0;
}

FNFCIGETTEMPFILE(TempName) {
  // Only a name is made here; the file appears when FCI opens it. snprintf returns the length it
  // needed, so a name cut short by a small buffer counts as failure.
  int n = std::snprintf(pszTempName, cbTempName, "temp%d", ++Of(pv).tempCount);
  return n > 0 && n < cbTempName;
}

FNFCIFILEPLACED(Placed) {
  (void)pccab, (void)pszFile, (void)cbFile, (void)fContinuation, (void)pv;
  return 0;
}

// One cabinet, never a set.
FNFCIGETNEXTCABINET(NextCabinet) {
  (void)pccab, (void)cbPrevCab, (void)pv;
  return FALSE;
}

FNFCISTATUS(Status) {
  (void)cb1, (void)pv;
  // For statusCabinet FCI takes the result as the cabinet's size, so its own figure is returned
  // unchanged; for other reports 0 means carry on.
  return typeStatus == statusCabinet ? static_cast<__LONG32>(cb2) : 0;
}

FNFCIGETOPENINFO(OpenInfo) {
  Files& files = Of(pv);
  *pdate = files.date;
  *ptime = files.time;
  *pattribs = 0;
  return OpenNamed(files, pszName, _O_RDONLY, err);
}

// The DOS date and time of a UTC moment, held to what they can express.
void DosDateTime(long long unixTime, USHORT* date, USHORT* time) {
  using namespace std::chrono;
  sys_seconds t{seconds{unixTime}};
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  int y = static_cast<int>(ymd.year());
  if (y < 1980) {
    *date = (1 << 5) | 1;
    *time = 0;
    return;
  }
  if (y > 2107) {
    *date = (127 << 9) | (12 << 5) | 31;
    *time = (23 << 11) | (59 << 5) | 29;
    return;
  }
  // The year from 1980 takes the top 7 bits, and seconds are stored halved, losing an odd one.
  // 2024-03-15 13:45:31 gives date 0x586F (44, 3, 15) and time 0x6DAF (13, 45, 15).
  hh_mm_ss<seconds> hms{t - day};
  *date = static_cast<USHORT>(((y - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                              static_cast<unsigned>(ymd.day()));
  *time = static_cast<USHORT>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                              (hms.seconds().count() / 2));
}

const char* FciErrorText(int oper) {
  switch (oper) {
    case FCIERR_ALLOC_FAIL: return "out of memory";
    case FCIERR_BAD_COMPR_TYPE: return "MSZIP is not available";
    default: return "FCI could not build the cabinet";
  }
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    // WriteFile takes a 32-bit count, so large contents go out in pieces of at most 1 GiB.
    DWORD piece = bytes.size() - done > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size() - done);
    DWORD wrote = 0;
    ok = WriteFile(h, bytes.data() + done, piece, &wrote, nullptr) && wrote == piece;
    done += wrote;
  }
  // The handle is closed even after a failed write, and a failed close fails the whole call.
  return CloseHandle(h) && ok;
}

}  // namespace

bool WriteSingleMemberCabinet(const std::string& path, const std::string& member, const void* data,
                              std::size_t size, long long unixTime, std::string* why) {
  std::string reason;
  Files files;
  files.byName[kMemberFile] = std::make_shared<std::string>(static_cast<const char*>(data), size);
  DosDateTime(unixTime, &files.date, &files.time);

  CCAB ccab{};
  // Both limits are at their maximum so that FCI has no cause to start a second folder or cabinet,
  // which NextCabinet would refuse.
  ccab.cb = 0x7FFFFFFF;
  ccab.cbFolderThresh = 0x7FFFFFFF;
  ccab.iCab = 1;
  std::strcpy(ccab.szCab, kCabinetFile);
  ERF erf{};
  HFCI fci =
      FCICreate(&erf, Placed, Alloc, Free, Open, Read, Write, Close, Seek, Delete, TempName, &ccab, &files);
  bool ok = fci != nullptr;
  if (ok) {
    std::string source = kMemberFile, name = member;
    // FCIAddFile takes the data from the in-memory source and records it under the caller's member
    // name; the cabinet is complete only after the flush.
    ok = FCIAddFile(fci, source.data(), name.data(), FALSE, NextCabinet, Status, OpenInfo, tcompTYPE_MSZIP) &&
         FCIFlushCabinet(fci, FALSE, NextCabinet, Status);
    FCIDestroy(fci);
  }
  if (!ok) reason = FciErrorText(erf.erfOper);

  auto cabinet = files.byName.find(kCabinetFile);
  if (ok && cabinet == files.byName.end()) {
    ok = false;
    reason = "FCI wrote no cabinet";
  }
  if (ok) {
    char suffix[32];
    // The process id keeps two processes writing the same target from sharing a temporary file.
    std::snprintf(suffix, sizeof suffix, ".%lu.tmp", static_cast<unsigned long>(GetCurrentProcessId()));
    std::string temp = path + suffix;
    ok = WriteWhole(temp, *cabinet->second) &&
         MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
      // Read before DeleteFileA, which may replace the error code.
      DWORD error = GetLastError();
      DeleteFileA(temp.c_str());
      char text[64];
      std::snprintf(text, sizeof text, "cannot write the file (error %lu)", error);
      reason = text;
    }
  }
  if (!ok && why) *why = reason;
  return ok;
}

}  // namespace platform_cabinet
