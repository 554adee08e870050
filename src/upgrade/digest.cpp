/*
 * Turns a memory block, or a file read in 64 KiB pieces, into 64 lowercase hex digits of SHA-256;
 * an empty string reports failure.
 */
#include "upgrade/digest.h"

#include "platform/files.h"

namespace {

std::string Hex(const std::uint8_t (&digest)[Sha256::kSize]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * Sha256::kSize);
  for (std::uint8_t b : digest) {
    // The high half goes first and zeros are kept, so 0x0a gives 0a.
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

}  // namespace

std::string Sha256Hex(const void* data, std::size_t size) {
  Sha256 hash;
  std::uint8_t digest[Sha256::kSize];
  if (!hash.Update(data, size) || !hash.Final(digest)) return "";
  return Hex(digest);
}

std::string FileSha256Hex(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  Sha256 hash;
  unsigned char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) ok = false;
    // Zero bytes read means end of file, so an empty file still gets a digest.
    if (!ok || n == 0) break;
    if (!hash.Update(buffer, n)) ok = false;
  }
  CloseFileHandle(h);
  std::uint8_t digest[Sha256::kSize];
  if (!ok || !hash.Final(digest)) return "";
  return Hex(digest);
}
