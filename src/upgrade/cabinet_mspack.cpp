// Cabinet extraction on libmspack (Linux).
#ifndef _WIN32

#include "upgrade/cabinet.h"

#include <mspack.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"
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
  std::uint64_t* written;  // bytes written through this file, when counted
};

// Our system table with the state its operations need. The table is the
// first member, so the library's pointer to it is a pointer to this.
struct CabSystem {
  mspack_system table;
  bool memory;
  const zrCryptBlob* source;  // memory mode: the cabinet
  std::string sourceName;     // memory mode: the name that opens it
  std::uint8_t* outData;      // memory mode: the member being written
  std::uint32_t outSize;
  std::uint64_t written;  // folder mode: bytes written to the member being extracted
};

constexpr const char* kMemoryOutputName = "member";

CabFile* NewMemoryFile(std::uint8_t* data, std::uint32_t size) {
  auto* f = static_cast<CabFile*>(std::calloc(1, sizeof(CabFile)));
  if (!f) return nullptr;
  f->kind = FileKind::kMemory;
  f->data = data;
  f->size = size;
  return f;
}

mspack_file* SysOpen(mspack_system* self, const char* name, int mode) {
  auto* sys = reinterpret_cast<CabSystem*>(self);
  if (!name) return nullptr;
  if (sys->memory) {
    // The cabinet is named by the decimal address of its blob; only the blob
    // this extraction was given is ever reached through a name.
    if (mode == MSPACK_SYS_OPEN_READ && sys->source && sys->sourceName == name)
      return reinterpret_cast<mspack_file*>(NewMemoryFile(sys->source->data, sys->source->size));
    if (mode == MSPACK_SYS_OPEN_WRITE && !std::strcmp(name, kMemoryOutputName) && sys->outData)
      return reinterpret_cast<mspack_file*>(NewMemoryFile(sys->outData, sys->outSize));
    return nullptr;
  }
  HANDLE h;
  if (mode == MSPACK_SYS_OPEN_READ)
    h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  else if (mode == MSPACK_SYS_OPEN_WRITE)
    h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  else
    return nullptr;  // the decompressor never updates or appends
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  auto* f = static_cast<CabFile*>(std::calloc(1, sizeof(CabFile)));
  if (!f) {
    CloseFileHandle(h);
    return nullptr;
  }
  f->kind = FileKind::kHandle;
  f->handle = h;
  if (mode == MSPACK_SYS_OPEN_WRITE) f->written = &sys->written;
  return reinterpret_cast<mspack_file*>(f);
}

void SysClose(mspack_file* file) {
  auto* f = reinterpret_cast<CabFile*>(file);
  if (!f) return;
  if (f->kind == FileKind::kHandle) CloseFileHandle(f->handle);
  std::free(f);  // a memory file's buffer belongs to its blob
}

int SysRead(mspack_file* file, void* buffer, int bytes) {
  auto* f = reinterpret_cast<CabFile*>(file);
  if (!f || bytes < 0) return -1;
  if (f->kind == FileKind::kMemory) {
    std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(bytes), f->size - f->pos);
    if (n) std::memcpy(buffer, f->data + f->pos, n);
    f->pos += n;
    return static_cast<int>(n);
  }
  DWORD got = 0;
  if (!ReadFile(f->handle, buffer, static_cast<DWORD>(bytes), &got, nullptr)) return -1;
  return static_cast<int>(got);
}

int SysWrite(mspack_file* file, void* buffer, int bytes) {
  auto* f = reinterpret_cast<CabFile*>(file);
  if (!f || bytes < 0) return -1;
  if (f->kind == FileKind::kMemory) {
    std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(bytes), f->size - f->pos);
    if (n) std::memcpy(f->data + f->pos, buffer, n);
    f->pos += n;
    return static_cast<int>(n);
  }
  DWORD put = 0;
  if (!WriteFile(f->handle, buffer, static_cast<DWORD>(bytes), &put, nullptr)) return -1;
  if (f->written) *f->written += put;
  return static_cast<int>(put);
}

int SysSeek(mspack_file* file, off_t offset, int mode) {
  auto* f = reinterpret_cast<CabFile*>(file);
  if (!f) return -1;
  if (f->kind == FileKind::kMemory) {
    std::int64_t base = mode == MSPACK_SYS_SEEK_START ? 0
                        : mode == MSPACK_SYS_SEEK_CUR ? f->pos
                        : mode == MSPACK_SYS_SEEK_END ? f->size
                                                      : -1;
    if (base < 0) return -1;
    std::int64_t to = base + static_cast<std::int64_t>(offset);
    if (to < 0 || to > static_cast<std::int64_t>(f->size)) return -1;
    f->pos = static_cast<std::uint32_t>(to);
    return 0;
  }
  DWORD method = mode == MSPACK_SYS_SEEK_START ? FILE_BEGIN
                 : mode == MSPACK_SYS_SEEK_CUR ? FILE_CURRENT
                                               : FILE_END;
  LONG high = static_cast<LONG>(static_cast<std::int64_t>(offset) >> 32);
  DWORD low = SetFilePointer(f->handle, static_cast<LONG>(offset & 0xFFFFFFFF), &high, method);
  // A failure leaves `high` as it was, so only errno tells it from a
  // position whose low part is all ones.
  return low == INVALID_SET_FILE_POINTER && errno != 0 ? -1 : 0;
}

off_t SysTell(mspack_file* file) {
  auto* f = reinterpret_cast<CabFile*>(file);
  if (!f) return -1;
  if (f->kind == FileKind::kMemory) return f->pos;
  LONG high = 0;
  DWORD low = SetFilePointer(f->handle, 0, &high, FILE_CURRENT);
  if (low == INVALID_SET_FILE_POINTER && errno != 0) return -1;
  return static_cast<off_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) | low);
}

// The decompressor's warnings go nowhere: its errors come back as results.
void SysMessage(mspack_file*, const char*, ...) {}

void* SysAlloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void SysFree(void* p) { std::free(p); }
void SysCopy(void* src, void* dst, size_t bytes) { std::memmove(dst, src, bytes); }

void InitSystem(CabSystem* sys, bool memory) {
  sys->table.open = SysOpen;
  sys->table.close = SysClose;
  sys->table.read = SysRead;
  sys->table.write = SysWrite;
  sys->table.seek = SysSeek;
  sys->table.tell = SysTell;
  sys->table.message = SysMessage;
  sys->table.alloc = SysAlloc;
  sys->table.free = SysFree;
  sys->table.copy = SysCopy;
  sys->table.null_ptr = nullptr;
  sys->memory = memory;
  sys->source = nullptr;
  sys->outData = nullptr;
  sys->outSize = 0;
  sys->written = 0;
}

CabError FromMspack(int e) {
  switch (e) {
    case MSPACK_ERR_OK: return CabError::kNone;
    case MSPACK_ERR_OPEN: return CabError::kOpen;
    case MSPACK_ERR_WRITE: return CabError::kWrite;
    case MSPACK_ERR_NOMEMORY: return CabError::kNoMemory;
    case MSPACK_ERR_SIGNATURE: return CabError::kSignature;
    case MSPACK_ERR_CHECKSUM: return CabError::kChecksum;
    default: return CabError::kDataFormat;  // read, seek, format, decrunch
  }
}

// The checks the decompressor does not make itself, on the raw header.
CabError CheckHeader(CabSystem* sys, const char* name) {
  mspack_file* fh = SysOpen(&sys->table, name, MSPACK_SYS_OPEN_READ);
  if (!fh) return CabError::kOpen;
  std::uint8_t h[kHeaderCheck] = {};
  int n = SysRead(fh, h, sizeof h);
  SysClose(fh);
  return cabinet_detail::CheckHeader(h, n < 0 ? 0 : static_cast<std::size_t>(n));
}

// Opens the cabinet and refuses what we do not unpack.
CabError OpenCabinet(mscab_decompressor* cabd, CabSystem* sys, const char* name, mscabd_cabinet** out) {
  *out = nullptr;
  CabError e = CheckHeader(sys, name);
  if (e != CabError::kNone) return e;
  mscabd_cabinet* cab = cabd->open(cabd, name);
  if (!cab) return FromMspack(cabd->last_error(cabd));
  if (cab->prevcab || cab->nextcab || cab->prevname || cab->nextname) {
    cabd->close(cabd, cab);
    return CabError::kCabinetSet;
  }
  for (mscabd_folder* fol = cab->folders; fol; fol = fol->next) {
    int method = MSCABD_COMP_METHOD(fol->comp_type);
    if (method != MSCAB_COMP_NONE && method != MSCAB_COMP_MSZIP && method != MSCAB_COMP_QUANTUM) {
      cabd->close(cabd, cab);
      return CabError::kBadCompression;
    }
  }
  for (mscabd_file* f = cab->files; f; f = f->next) {
    if (!f->folder) {
      cabd->close(cabd, cab);
      return CabError::kCabinetSet;
    }
  }
  *out = cab;
  return CabError::kNone;
}

struct Decompressor {
  explicit Decompressor(CabSystem* sys) : cabd(mspack_create_cab_decompressor(&sys->table)) {
    // Larger input reads cut the system calls per cabinet.
    if (cabd) cabd->set_param(cabd, MSCABD_PARAM_DECOMPBUF, 1 << 16);
  }
  ~Decompressor() {
    if (cabd) mspack_destroy_cab_decompressor(cabd);
  }
  mscab_decompressor* cabd;
};

}  // namespace

bool ExtractCabinetToMemory(const zrCryptBlob* source, zrCryptBlob* destination, CabError* error) {
  SetError(error, CabError::kNone);
  if (!destination) return true;
  zrCryptBlobFree(destination);
  if (!source || !source->data) {
    SetError(error, CabError::kOpen);
    return true;
  }
  CabSystem sys;
  InitSystem(&sys, true);
  sys.source = source;
  char name[32];
  std::snprintf(name, sizeof name, "%" PRIuPTR, reinterpret_cast<std::uintptr_t>(source));
  sys.sourceName = name;
  Decompressor d(&sys);
  if (!d.cabd) {
    SetError(error, CabError::kNoMemory);
    return true;
  }
  mscabd_cabinet* cab = nullptr;
  CabError e = OpenCabinet(d.cabd, &sys, name, &cab);
  if (e != CabError::kNone) {
    SetError(error, e);
    return true;
  }
  // The first member with content is the result; empty members before it are
  // skipped and members after it are not read.
  for (mscabd_file* f = cab->files; f; f = f->next) {
    if (f->length == 0) continue;
    if (f->length > kMaxMemoryMember) {
      e = CabError::kTooLarge;
      break;
    }
    auto* buf = static_cast<std::uint8_t*>(std::calloc(1, static_cast<std::size_t>(f->length) + 1));
    if (!buf) {
      e = CabError::kNoMemory;
      break;
    }
    destination->data = buf;
    destination->size = f->length;
    sys.outData = buf;
    sys.outSize = f->length;
    e = FromMspack(d.cabd->extract(d.cabd, f, kMemoryOutputName));
    if (e == CabError::kOpen) e = CabError::kWrite;
    break;
  }
  d.cabd->close(d.cabd, cab);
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
  CabSystem sys;
  InitSystem(&sys, false);
  Decompressor d(&sys);
  if (!d.cabd) {
    SetError(error, CabError::kNoMemory);
    return false;
  }
  mscabd_cabinet* cab = nullptr;
  CabError e = OpenCabinet(d.cabd, &sys, cabinetPath, &cab);
  if (e != CabError::kNone) {
    SetError(error, e);
    return false;
  }
  // Every name is checked before the first member is written, so a refused
  // cabinet leaves nothing behind.
  for (mscabd_file* f = cab->files; f && e == CabError::kNone; f = f->next) {
    if (!IsContainedRelativePath(f->filename) || dest.size() + std::strlen(f->filename) > kMaxPath)
      e = CabError::kBadName;
  }
  for (mscabd_file* f = cab->files; f && e == CabError::kNone; f = f->next) {
    std::string path = dest + f->filename;
    sys.written = 0;
    e = FromMspack(d.cabd->extract(d.cabd, f, path.c_str()));
    if (e == CabError::kOpen) e = CabError::kWrite;  // the cabinet itself opened: it was the member
    // A cut or damaged cabinet can end a member early without the
    // decompressor noticing; such a member is never taken for the module.
    if (e == CabError::kNone && sys.written != f->length) e = CabError::kSize;
  }
  d.cabd->close(d.cabd, cab);
  SetError(error, e);
  return e == CabError::kNone;
}

#endif
