// Cabinet extraction on the system's own decoder (cabinet.dll's FDI) on
// Windows. What FDI would take but we do not (LZX folders, cabinet sets,
// hostile names, oversized members) is refused from the header before FDI
// runs, so both decoders refuse the same cabinets.
#ifdef _WIN32

#include "upgrade/cabinet.h"

#include <windows.h>

#include <fcntl.h>
#include <fdi.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "upgrade/cabinet_internal.h"
#include "upgrade/file_ops.h"

using namespace cabinet_detail;

namespace {

enum class FileKind { kMemory, kHandle };

struct CabFile {
  FileKind kind;
  // kMemory
  std::uint8_t* data;
  std::uint32_t size;
  std::uint32_t pos;
  // kHandle
  HANDLE handle;
  std::uint64_t written;
};

// The cabinet a memory extraction reads. FDI's open call has no context of
// its own, so the extraction under way on this thread names its blob here.
struct MemorySource {
  const zrCryptBlob* blob;
  std::string name;
};
thread_local const MemorySource* t_source = nullptr;

CabFile* NewFile(FileKind kind) {
  auto* f = static_cast<CabFile*>(std::calloc(1, sizeof(CabFile)));
  if (f) f->kind = kind;
  return f;
}

FNALLOC(Alloc) { return std::malloc(cb); }
FNFREE(Free) { std::free(pv); }

FNOPEN(Open) {
  (void)pmode;
  // FDI opens only the cabinet through this; members are opened by the
  // notification below.
  if (!pszFile || (oflag & (_O_WRONLY | _O_RDWR | _O_CREAT | _O_TRUNC | _O_APPEND))) return -1;
  if (t_source) {
    if (t_source->name != pszFile) return -1;
    CabFile* f = NewFile(FileKind::kMemory);
    if (!f) return -1;
    f->data = t_source->blob->data;
    f->size = t_source->blob->size;
    return reinterpret_cast<INT_PTR>(f);
  }
  HANDLE h = CreateFileA(pszFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  CabFile* f = NewFile(FileKind::kHandle);
  if (!f) {
    CloseHandle(h);
    return -1;
  }
  f->handle = h;
  return reinterpret_cast<INT_PTR>(f);
}

FNREAD(Read) {
  auto* f = reinterpret_cast<CabFile*>(hf);
  if (!f) return static_cast<UINT>(-1);
  if (f->kind == FileKind::kMemory) {
    std::uint32_t n = std::min<std::uint32_t>(cb, f->size - f->pos);
    if (n) std::memcpy(pv, f->data + f->pos, n);
    f->pos += n;
    return n;
  }
  DWORD got = 0;
  if (!ReadFile(f->handle, pv, cb, &got, nullptr)) return static_cast<UINT>(-1);
  return got;
}

FNWRITE(Write) {
  auto* f = reinterpret_cast<CabFile*>(hf);
  if (!f) return static_cast<UINT>(-1);
  if (f->kind == FileKind::kMemory) {
    std::uint32_t n = std::min<std::uint32_t>(cb, f->size - f->pos);
    if (n) std::memcpy(f->data + f->pos, pv, n);
    f->pos += n;
    f->written += n;
    return n;
  }
  DWORD put = 0;
  if (!WriteFile(f->handle, pv, cb, &put, nullptr)) return static_cast<UINT>(-1);
  f->written += put;
  return put;
}

void CloseFile(CabFile* f) {
  if (!f) return;
  if (f->kind == FileKind::kHandle) CloseHandle(f->handle);
  std::free(f);  // a memory file's buffer belongs to its blob
}

FNCLOSE(Close) {
  CloseFile(reinterpret_cast<CabFile*>(hf));
  return 0;
}

FNSEEK(Seek) {
  auto* f = reinterpret_cast<CabFile*>(hf);
  if (!f) return -1;
  if (f->kind == FileKind::kMemory) {
    std::int64_t base = seektype == SEEK_SET   ? 0
                        : seektype == SEEK_CUR ? f->pos
                        : seektype == SEEK_END ? f->size
                                               : -1;
    if (base < 0) return -1;
    std::int64_t to = base + dist;
    if (to < 0 || to > static_cast<std::int64_t>(f->size)) return -1;
    f->pos = static_cast<std::uint32_t>(to);
    return static_cast<long>(to);
  }
  DWORD method = seektype == SEEK_SET ? FILE_BEGIN : seektype == SEEK_CUR ? FILE_CURRENT : FILE_END;
  DWORD at = SetFilePointer(f->handle, dist, nullptr, method);
  return at == INVALID_SET_FILE_POINTER ? -1 : static_cast<long>(at);
}

CabError FromFdi(int oper) {
  switch (oper) {
    case FDIERROR_NONE: return CabError::kNone;
    case FDIERROR_CABINET_NOT_FOUND: return CabError::kOpen;
    case FDIERROR_NOT_A_CABINET: return CabError::kSignature;
    case FDIERROR_UNKNOWN_CABINET_VERSION: return CabError::kVersion;
    case FDIERROR_ALLOC_FAIL: return CabError::kNoMemory;
    case FDIERROR_BAD_COMPR_TYPE: return CabError::kBadCompression;
    case FDIERROR_TARGET_FILE: return CabError::kWrite;
    case FDIERROR_WRONG_CABINET: return CabError::kCabinetSet;
    default: return CabError::kDataFormat;  // corrupt, decoder failure, reserve mismatch
  }
}

// Reads the header through the same callbacks FDI will use and refuses
// what we do not unpack: not a cabinet, another version, a set, a folder
// type other than stored, MSZIP or Quantum, no folder or no member.
CabError CheckLayout(const char* name) {
  INT_PTR fh = Open(const_cast<char*>(name), _O_BINARY | _O_RDONLY, 0);
  if (fh == -1) return CabError::kOpen;
  std::vector<std::uint8_t> h(kHeaderCheck + 4);
  UINT n = Read(fh, h.data(), static_cast<UINT>(h.size()));
  CabError e = CheckHeader(h.data(), n == static_cast<UINT>(-1) ? 0 : n);
  std::uint16_t folders = 0, files = 0, flags = 0;
  std::size_t folderReserve = 0, at = kHeaderCheck;
  if (e == CabError::kNone) {
    folders = static_cast<std::uint16_t>(h[26] | (h[27] << 8));
    files = static_cast<std::uint16_t>(h[28] | (h[29] << 8));
    flags = static_cast<std::uint16_t>(h[30] | (h[31] << 8));
    if (folders == 0 || files == 0) e = CabError::kDataFormat;
    if (flags & kReservePresent) {
      if (n < kHeaderCheck + 4) e = CabError::kDataFormat;
      folderReserve = h[38];
      at += 4 + static_cast<std::size_t>(h[36] | (h[37] << 8));
    }
  }
  for (std::uint16_t i = 0; e == CabError::kNone && i < folders; ++i) {
    std::uint8_t folder[8];
    if (Seek(fh, static_cast<long>(at + 6), SEEK_SET) == -1 || Read(fh, folder, 2) != 2) {
      e = CabError::kDataFormat;
      break;
    }
    int method = folder[0] & 0x0F;
    if (method != 0 && method != 1 && method != 2) e = CabError::kBadCompression;
    at += 8 + folderReserve;
  }
  Close(fh);
  return e;
}

struct Fdi {
  Fdi() : handle(FDICreate(Alloc, Free, Open, Read, Write, Close, Seek, cpuUNKNOWN, &erf)) {}
  ~Fdi() {
    if (handle) FDIDestroy(handle);
  }
  ERF erf{};
  HFDI handle;
};

// A member that FDI says continues from or into another cabinet.
bool Continued(USHORT folder) { return folder >= 0xFFFD; }

struct MemoryRun {
  zrCryptBlob* destination;
  CabError error = CabError::kNone;
  bool taken = false;  // the member with content is out: stop
  CabFile* out = nullptr;
  std::uint32_t expected = 0;
};

FNFDINOTIFY(MemoryNotify) {
  auto* run = static_cast<MemoryRun*>(pfdin->pv);
  switch (fdint) {
    case fdintCOPY_FILE: {
      if (run->taken) return -1;
      if (Continued(pfdin->iFolder)) {
        run->error = CabError::kCabinetSet;
        return -1;
      }
      // Empty members before the first with content are passed over.
      if (pfdin->cb <= 0) return 0;
      auto size = static_cast<std::uint32_t>(pfdin->cb);
      if (size > kMaxMemoryMember) {
        run->error = CabError::kTooLarge;
        return -1;
      }
      auto* buf = static_cast<std::uint8_t*>(std::calloc(1, static_cast<std::size_t>(size) + 1));
      CabFile* f = buf ? NewFile(FileKind::kMemory) : nullptr;
      if (!f) {
        std::free(buf);
        run->error = CabError::kNoMemory;
        return -1;
      }
      run->destination->data = buf;
      run->destination->size = size;
      f->data = buf;
      f->size = size;
      run->out = f;
      run->expected = size;
      return reinterpret_cast<INT_PTR>(f);
    }
    case fdintCLOSE_FILE_INFO: {
      auto* f = reinterpret_cast<CabFile*>(pfdin->hf);
      if (f->written != run->expected) run->error = CabError::kSize;
      CloseFile(f);
      run->out = nullptr;
      run->taken = true;
      return TRUE;
    }
    case fdintPARTIAL_FILE:
    case fdintNEXT_CABINET: run->error = CabError::kCabinetSet; return -1;
    default: return 0;
  }
}

struct FolderRun {
  std::string dest;
  bool writing = false;  // false: the names are only looked at
  CabError error = CabError::kNone;
  std::uint32_t expected = 0;
};

FNFDINOTIFY(FolderNotify) {
  auto* run = static_cast<FolderRun*>(pfdin->pv);
  switch (fdint) {
    case fdintCOPY_FILE: {
      if (run->error != CabError::kNone) return -1;
      if (Continued(pfdin->iFolder)) {
        run->error = CabError::kCabinetSet;
        return -1;
      }
      const char* name = pfdin->psz1;
      if (!run->writing) {
        if (!IsContainedRelativePath(name) || run->dest.size() + std::strlen(name) > kMaxPath) {
          run->error = CabError::kBadName;
          return -1;
        }
        return 0;
      }
      std::string path = run->dest + name;
      HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             0, nullptr);
      CabFile* f = h != INVALID_HANDLE_VALUE ? NewFile(FileKind::kHandle) : nullptr;
      if (!f) {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        run->error = CabError::kWrite;
        return -1;
      }
      f->handle = h;
      run->expected = static_cast<std::uint32_t>(pfdin->cb);
      return reinterpret_cast<INT_PTR>(f);
    }
    case fdintCLOSE_FILE_INFO: {
      auto* f = reinterpret_cast<CabFile*>(pfdin->hf);
      // A cut or damaged cabinet can end a member early without the decoder
      // noticing; such a member is never taken for the module.
      if (f->written != run->expected) run->error = CabError::kSize;
      CloseFile(f);
      return TRUE;
    }
    case fdintPARTIAL_FILE:
    case fdintNEXT_CABINET: run->error = CabError::kCabinetSet; return -1;
    default: return 0;
  }
}

// Runs FDICopy and folds its outcome into the run's own error.
template <class Run>
CabError Copy(Fdi& fdi, const std::string& name, const std::string& path, PFNFDINOTIFY notify, Run& run) {
  BOOL ok = FDICopy(fdi.handle, const_cast<char*>(name.c_str()), const_cast<char*>(path.c_str()), 0, notify,
                    nullptr, &run);
  if (run.error != CabError::kNone) return run.error;
  if (ok) return CabError::kNone;
  return fdi.erf.erfOper == FDIERROR_USER_ABORT ? CabError::kNone : FromFdi(fdi.erf.erfOper);
}

}  // namespace

bool ExtractCabinetToMemory(const zrCryptBlob* source, zrCryptBlob* destination, CabError* error) {
  SetError(error, CabError::kNone);
  if (!destination) return true;
  zrCryptBlobFree(destination);
  if (!source || !source->data) {
    SetError(error, CabError::kOpen);
    return true;
  }
  // The cabinet is named by the decimal address of its blob; only the blob
  // this extraction was given is ever reached through a name.
  char name[32];
  std::snprintf(name, sizeof name, "%" PRIuPTR, reinterpret_cast<std::uintptr_t>(source));
  MemorySource memory{source, name};
  const MemorySource* outer = t_source;
  t_source = &memory;
  CabError e = CheckLayout(name);
  if (e == CabError::kNone) {
    Fdi fdi;
    if (!fdi.handle) {
      e = CabError::kNoMemory;
    } else {
      MemoryRun run{destination};
      e = Copy(fdi, name, "", MemoryNotify, run);
      if (run.out) CloseFile(run.out);  // FDI gave up inside the member
      // The first member with content is the result; when nothing was taken
      // the blob stays empty.
    }
  }
  t_source = outer;
  SetError(error, e);
  return true;
}

bool ExtractCabinetToFolder(const char* cabinetPath, const char* destinationFolder, CabError* error) {
  SetError(error, CabError::kNone);
  if (!cabinetPath || !destinationFolder) {
    SetError(error, CabError::kOpen);
    return false;
  }
  std::string dest = destinationFolder;
  if (dest.empty() || (dest.back() != '\\' && dest.back() != '/')) dest += '\\';
  // FDI opens the cabinet as its folder (with the separator) plus its name.
  std::string full = cabinetPath;
  std::size_t cut = full.find_last_of("\\/");
  std::string path = cut == std::string::npos ? "" : full.substr(0, cut + 1);
  std::string name = cut == std::string::npos ? full : full.substr(cut + 1);
  const MemorySource* outer = t_source;
  t_source = nullptr;
  CabError e = CheckLayout(cabinetPath);
  Fdi fdi;
  if (e == CabError::kNone && !fdi.handle) e = CabError::kNoMemory;
  // Every name is checked before the first member is written, so a refused
  // cabinet leaves nothing behind.
  if (e == CabError::kNone) {
    FolderRun names{dest, false};
    e = Copy(fdi, name, path, FolderNotify, names);
  }
  if (e == CabError::kNone) {
    FolderRun members{dest, true};
    e = Copy(fdi, name, path, FolderNotify, members);
  }
  t_source = outer;
  SetError(error, e);
  return e == CabError::kNone;
}

#endif
