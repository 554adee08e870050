/*
 * Finds the version record in a Windows PE image and answers queries on it, without loading the
 * image. ExtractRecord reads through a Source, over memory or a file, walks the headers and
 * section table to the resource table and copies out the record. GetFileVersionInfoSizeA and
 * GetFileVersionInfoA each read the file anew; the second stores the record in the caller's block
 * behind a small header, with spare room after it. VerQueryValueA then works on that block alone,
 * parsing nodes along the path and returning pointers into it, so the block must outlive them.
 */
#include "platform/version_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/paths.h"

namespace {

constexpr std::uint32_t kBlockMagic = 0x49565352u;  // "RSVI"
constexpr std::size_t kBlockHeader = 8;             // magic, raw size
constexpr std::uint32_t kResourceTypeVersion = 16;
// A record's length is a 16-bit field, so no version record is longer.
constexpr std::uint32_t kMaxRecord = 0xFFFF;
// The PE format allows at most 96 sections.
constexpr std::uint32_t kMaxSections = 96;

std::uint16_t Rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Rd32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Random access to the image, bounds-checked.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t Size() const = 0;
  virtual bool Read(std::uint64_t offset, void* out, std::size_t n) const = 0;
};

class MemorySource final : public Source {
 public:
  MemorySource(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::uint64_t Size() const override { return n_; }
  bool Read(std::uint64_t offset, void* out, std::size_t n) const override {
    // Compared by subtraction because offset + n could wrap: with 100 bytes, offset 90 and n 10
    // pass, n 11 fails.
    if (offset > n_ || n > n_ - offset) return false;
    if (n) std::memcpy(out, p_ + offset, n);
    return true;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

class FdSource final : public Source {
 public:
  FdSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t offset, void* out, std::size_t n) const override {
    if (offset > size_ || n > size_ - offset) return false;
    auto* dst = static_cast<std::uint8_t*>(out);
    while (n > 0) {
      ssize_t r = ::pread(fd_, dst, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      dst += r;
      offset += static_cast<std::uint64_t>(r);
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

struct Section {
  std::uint32_t va, vsize, rawSize, rawPtr;
};

struct Image {
  // Borrowed: the Image is usable only while the Source lives.
  const Source* src;
  std::vector<Section> sections;
  std::uint32_t rsrcRva = 0, rsrcSize = 0;
};

// File offset of `n` bytes at an RVA, only when they lie wholly inside one
// section's raw data.
bool RvaToOffset(const Image& img, std::uint32_t rva, std::uint32_t n, std::uint64_t* off) {
  // For a section at va 0x1000 with rawPtr 0x400 and rawSize 0x200, rva 0x1010 maps to offset
  // 0x410. A range that starts here but runs past 0x200 fails without trying later sections.
  for (const Section& s : img.sections) {
    std::uint64_t span = s.rawSize;
    if (rva < s.va || rva - s.va >= span) continue;
    std::uint64_t within = rva - s.va;
    if (n > span - within) return false;
    *off = static_cast<std::uint64_t>(s.rawPtr) + within;
    return true;
  }
  return false;
}

bool ParseHeaders(const Source& src, Image* img) {
  std::uint8_t dos[64];
  if (!src.Read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
  // The DOS header keeps the offset of the PE signature at 0x3C. The 24 bytes there are the
  // signature and the COFF header.
  std::uint64_t pe = Rd32(dos + 0x3C);
  std::uint8_t coff[24];
  if (!src.Read(pe, coff, sizeof coff) || std::memcmp(coff, "PE\0\0", 4) != 0) return false;
  std::uint32_t nsec = Rd16(coff + 6);
  std::uint32_t optSize = Rd16(coff + 20);
  if (nsec == 0 || nsec > kMaxSections || optSize < 2) return false;
  std::vector<std::uint8_t> opt(optSize);
  if (!src.Read(pe + 24, opt.data(), optSize)) return false;
  std::uint16_t magic = Rd16(opt.data());
  // The directory count and table sit 16 bytes further on in PE32+, whose optional header has
  // wider fields.
  std::size_t countAt, dirsAt;
  if (magic == 0x10B) {  // PE32
    countAt = 92;
    dirsAt = 96;
  } else if (magic == 0x20B) {  // PE32+
    countAt = 108;
    dirsAt = 112;
  } else {
    return false;
  }
  if (optSize < countAt + 4) return false;
  std::uint32_t ndirs = Rd32(opt.data() + countAt);
  // The resource table is directory entry 2.
  if (ndirs < 3 || optSize < dirsAt + 3 * 8) return false;
  img->rsrcRva = Rd32(opt.data() + dirsAt + 16);
  img->rsrcSize = Rd32(opt.data() + dirsAt + 20);
  if (img->rsrcRva == 0 || img->rsrcSize < 16) return false;
  // With the signature at 0x80 and an optional header of 0xE0 bytes, the section table starts at
  // 0x178.
  std::uint64_t secAt = pe + 24 + optSize;
  for (std::uint32_t i = 0; i < nsec; ++i) {
    std::uint8_t s[40];
    if (!src.Read(secAt + 40ull * i, s, sizeof s)) return false;
    Section sec{Rd32(s + 12), Rd32(s + 8), Rd32(s + 16), Rd32(s + 20)};
    // Raw data past the end of the file is cut to what the file holds.
    if (sec.rawPtr >= src.Size()) continue;
    if (sec.rawSize > src.Size() - sec.rawPtr) sec.rawSize = static_cast<std::uint32_t>(src.Size() - sec.rawPtr);
    img->sections.push_back(sec);
  }
  img->src = &src;
  return true;
}

// The first entry of a resource directory whose id matches (any id when
// wantId is 0). Answers its offset field.
bool FindEntry(const Image& img, std::uint64_t rsrcOff, std::uint32_t dirOff, std::uint32_t wantId,
               std::uint32_t* entryOffset) {
  if (dirOff > img.rsrcSize || img.rsrcSize - dirOff < 16) return false;
  std::uint8_t dir[16];
  if (!img.src->Read(rsrcOff + dirOff, dir, sizeof dir)) return false;
  std::uint32_t count = static_cast<std::uint32_t>(Rd16(dir + 12)) + Rd16(dir + 14);
  std::uint64_t first = static_cast<std::uint64_t>(dirOff) + 16;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t at = first + 8ull * i;
    if (at + 8 > img.rsrcSize) return false;
    std::uint8_t e[8];
    if (!img.src->Read(rsrcOff + at, e, sizeof e)) return false;
    std::uint32_t name = Rd32(e);
    // A set high bit means name is an offset to a string, which cannot match a numeric id.
    if (wantId == 0 || (!(name & 0x80000000u) && name == wantId)) {
      *entryOffset = Rd32(e + 4);
      return true;
    }
  }
  return false;
}

bool ExtractRecord(const Source& src, std::vector<std::uint8_t>* raw) {
  Image img;
  if (!ParseHeaders(src, &img)) return false;
  std::uint64_t rsrcOff;
  // Cut the resource table to the part that is inside a section.
  std::uint32_t avail = img.rsrcSize;
  // A table whose declared size passes its section's end is shortened: 0x800 bytes at the start of
  // a section with 0x600 raw bytes become 0x600, and the next round succeeds. If no section holds
  // the start, the image is refused.
  while (avail >= 16 && !RvaToOffset(img, img.rsrcRva, avail, &rsrcOff)) {
    // Find the section holding the start and cut to its end.
    bool cut = false;
    for (const Section& s : img.sections) {
      if (img.rsrcRva >= s.va && img.rsrcRva - s.va < s.rawSize) {
        avail = s.rawSize - (img.rsrcRva - s.va);
        cut = true;
        break;
      }
    }
    if (!cut) return false;
  }
  if (avail < 16) return false;
  img.rsrcSize = avail;
  // Three levels: type, name, language. The first name and the first
  // language are taken; a version record normally has exactly one of each.
  std::uint32_t off;
  // The high bit of an entry's offset marks a subdirectory. It must be set at the first two levels
  // and clear at the third, which points to the data entry.
  if (!FindEntry(img, rsrcOff, 0, kResourceTypeVersion, &off) || !(off & 0x80000000u)) return false;
  if (!FindEntry(img, rsrcOff, off & 0x7FFFFFFFu, 0, &off) || !(off & 0x80000000u)) return false;
  if (!FindEntry(img, rsrcOff, off & 0x7FFFFFFFu, 0, &off) || (off & 0x80000000u)) return false;
  if (off > img.rsrcSize || img.rsrcSize - off < 16) return false;
  std::uint8_t data[16];
  if (!src.Read(rsrcOff + off, data, sizeof data)) return false;
  std::uint32_t rva = Rd32(data), size = Rd32(data + 4);
  if (size < 6) return false;
  if (size > kMaxRecord) size = kMaxRecord;
  std::uint64_t recOff;
  if (!RvaToOffset(img, rva, size, &recOff)) return false;
  raw->resize(size);
  if (!src.Read(recOff, raw->data(), size)) return false;
  // The record's own length bounds it.
  std::uint16_t len = Rd16(raw->data());
  if (len < 6) return false;
  if (len < size) raw->resize(len);
  return true;
}

// One node of the record tree: length, value length, type, key, value,
// children, each aligned to 4 bytes from the start of the record.
struct Node {
  std::size_t start = 0, end = 0;
  // 1 marks UTF-16 text; other types are treated as raw bytes.
  std::uint16_t type = 0;
  // Offsets count bytes from the start of the record; keyChars counts UTF-16 units without the
  // terminator.
  std::size_t keyAt = 0, keyChars = 0;
  std::size_t valueAt = 0, valueBytes = 0;
  std::size_t childrenAt = 0;
};

std::size_t Align4(std::size_t v) { return (v + 3) & ~static_cast<std::size_t>(3); }

// Reads one node and clamps its end and value to limit, so a length that claims too much is cut
// rather than refused. Only a node without room for its 6 fixed bytes, or one that declares fewer,
// fails.
bool ParseNode(const std::uint8_t* raw, std::size_t limit, std::size_t at, Node* n) {
  if (at > limit || limit - at < 6) return false;
  std::size_t length = Rd16(raw + at);
  if (length < 6) return false;
  n->start = at;
  n->end = length > limit - at ? limit : at + length;
  std::uint16_t valueLength = Rd16(raw + at + 2);
  n->type = Rd16(raw + at + 4);
  n->keyAt = at + 6;
  std::size_t p = n->keyAt;
  while (p + 2 <= n->end && Rd16(raw + p) != 0) p += 2;
  n->keyChars = (p - n->keyAt) / 2;
  p = p + 2 <= n->end ? p + 2 : n->end;
  n->valueAt = Align4(p);
  if (n->valueAt > n->end) n->valueAt = n->end;
  // Text counts its value length in UTF-16 units: 8 units are 16 bytes.
  std::size_t bytes = n->type == 1 ? static_cast<std::size_t>(valueLength) * 2 : valueLength;
  n->valueBytes = bytes > n->end - n->valueAt ? n->end - n->valueAt : bytes;
  n->childrenAt = Align4(n->valueAt + n->valueBytes);
  return true;
}

// Lengths are compared first, so a prefix never matches. Case is ignored for ASCII letters only.
bool KeyMatches(const std::uint8_t* raw, const Node& n, const char* seg, std::size_t segLen) {
  if (n.keyChars != segLen) return false;
  for (std::size_t i = 0; i < segLen; ++i) {
    std::uint16_t c = Rd16(raw + n.keyAt + 2 * i);
    std::uint16_t q = static_cast<unsigned char>(seg[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint16_t>(c + 32);
    if (q >= 'A' && q <= 'Z') q = static_cast<std::uint16_t>(q + 32);
    if (c != q) return false;
  }
  return true;
}

// Siblings are parsed one after another, each bounded by the parent's end; a damaged one ends the
// search, since the next one's place depends on its length.
bool FindChild(const std::uint8_t* raw, const Node& parent, const char* seg, std::size_t segLen, Node* out) {
  std::size_t at = parent.childrenAt;
  while (at < parent.end) {
    Node child;
    if (!ParseNode(raw, parent.end, at, &child)) return false;
    if (KeyMatches(raw, child, seg, segLen)) {
      *out = child;
      return true;
    }
    std::size_t next = Align4(child.end);
    if (next <= at) return false;
    at = next;
  }
  return false;
}

}  // namespace

namespace version_info {

bool FindVersionResource(const std::uint8_t* image, std::size_t size, std::vector<std::uint8_t>* raw) {
  MemorySource src(image, size);
  return ExtractRecord(src, raw);
}

// A record of 10 bytes gives 8 + 12 + 10 + 4 = 34.
std::size_t BlockSizeFor(std::size_t rawSize) {
  // Header, the record, then room for 8-bit copies of its texts: a text of n
  // UTF-16 units at offset v of the record is written at v of that room and
  // takes n + 1 bytes, which never passes the room's end.
  return kBlockHeader + Align4(rawSize) + rawSize + 4;
}

// The block must have BlockSizeFor(rawSize) bytes. The zeroing covers the padding and the text
// room.
void BuildBlock(const std::uint8_t* raw, std::size_t rawSize, void* block) {
  auto* b = static_cast<std::uint8_t*>(block);
  std::memset(b, 0, BlockSizeFor(rawSize));
  std::uint32_t magic = kBlockMagic, size = static_cast<std::uint32_t>(rawSize);
  std::memcpy(b, &magic, 4);
  std::memcpy(b + 4, &size, 4);
  if (rawSize) std::memcpy(b + kBlockHeader, raw, rawSize);
}

}  // namespace version_info

namespace {

bool ReadRecordFromFile(LPCSTR path, std::vector<std::uint8_t>* raw) {
  if (!path) return false;
  std::string p = MapWindowsPath(path);
  // O_NONBLOCK keeps the open from waiting on a pipe with no writer; the check below then refuses
  // whatever is not a regular file.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    FdSource src(fd, static_cast<std::uint64_t>(st.st_size));
    ok = ExtractRecord(src, raw);
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Returns 0 for failure. The size covers the whole block, not just the record, and is the least
// that GetFileVersionInfoA accepts.
DWORD GetFileVersionInfoSizeA(LPCSTR path, DWORD* handle) {
  if (handle) *handle = 0;
  std::vector<std::uint8_t> raw;
  if (!ReadRecordFromFile(path, &raw)) return 0;
  return static_cast<DWORD>(version_info::BlockSizeFor(raw.size()));
}

BOOL GetFileVersionInfoA(LPCSTR path, DWORD, DWORD length, void* data) {
  if (!data) return FALSE;
  std::vector<std::uint8_t> raw;
  // The file may have changed since its size was asked: a record that no
  // longer fits is refused rather than cut.
  if (!ReadRecordFromFile(path, &raw) || version_info::BlockSizeFor(raw.size()) > length) return FALSE;
  version_info::BuildBlock(raw.data(), raw.size(), data);
  return TRUE;
}

// Walks subBlock one name at a time from the root. Outputs are cleared first, so a failed query
// leaves null and 0. A text result is converted into the block's spare room, so the query writes
// to the block despite its const.
BOOL VerQueryValueA(const void* block, LPCSTR subBlock, void** buffer, UINT* length) {
  if (buffer) *buffer = nullptr;
  if (length) *length = 0;
  if (!block || !subBlock || !buffer) return FALSE;
  auto* b = static_cast<std::uint8_t*>(const_cast<void*>(block));
  std::uint32_t magic, rawSize;
  std::memcpy(&magic, b, 4);
  std::memcpy(&rawSize, b + 4, 4);
  if (magic != kBlockMagic || rawSize > kMaxRecord) return FALSE;
  const std::uint8_t* raw = b + kBlockHeader;
  std::uint8_t* room = b + kBlockHeader + Align4(rawSize);

  Node node;
  if (!ParseNode(raw, rawSize, 0, &node)) return FALSE;
  const char* p = subBlock;
  while (*p) {
    while (*p == '\\') ++p;
    // Ends the walk for a trailing backslash; a lone one, or an empty path, leaves the root
    // selected.
    if (!*p) break;
    const char* segEnd = p;
    while (*segEnd && *segEnd != '\\') ++segEnd;
    Node child;
    if (!FindChild(raw, node, p, static_cast<std::size_t>(segEnd - p), &child)) return FALSE;
    node = child;
    p = segEnd;
  }
  // Children start past their parent's fixed fields, so only the root has start 0.
  if (node.start == 0) {
    // The root's value is the fixed file information.
    if (node.valueBytes == 0) return FALSE;
    *buffer = const_cast<std::uint8_t*>(raw + node.valueAt);
    if (length) *length = static_cast<UINT>(node.valueBytes);
    return TRUE;
  }
  if (node.type == 1) {
    // Keeping the record's offset gives each text its own place, so a later query for another text
    // leaves this result intact.
    char* out = reinterpret_cast<char*>(room + node.valueAt);
    std::size_t n = 0;
    for (std::size_t at = node.valueAt; at + 2 <= node.valueAt + node.valueBytes; at += 2) {
      std::uint16_t c = Rd16(raw + at);
      if (c == 0) break;
      // Units up to 0xFF keep their value as one byte, so 0xE9 stays; 0x2122 becomes '?'.
      out[n++] = c <= 0xFF ? static_cast<char>(c) : '?';
    }
    out[n] = '\0';
    *buffer = out;
    // The terminating null is counted: seven characters give 8.
    if (length) *length = static_cast<UINT>(n + 1);
    return TRUE;
  }
  if (node.valueBytes == 0) return FALSE;
  *buffer = const_cast<std::uint8_t*>(raw + node.valueAt);
  if (length) *length = static_cast<UINT>(node.valueBytes);
  return TRUE;
}
