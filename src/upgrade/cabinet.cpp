// What both cabinet decoders share: the error words and our header checks.
#include <cstring>

#include "upgrade/cabinet_internal.h"

namespace cabinet_detail {

CabError CheckHeader(const std::uint8_t* h, std::size_t n) {
  // Three bytes are no cabinet; "MSCF" with nothing after it passes here and counts as damaged
  // below.
  if (n < 4 || std::memcmp(h, "MSCF", 4) != 0) return CabError::kSignature;
  // The reads below reach h[31], so kHeaderCheck must be at least 32.
  if (n < kHeaderCheck) return CabError::kDataFormat;
  // The minor version comes first, at 24: bytes 03 01 mean 1.3.
  if (h[25] != 1 || h[24] != 3) return CabError::kVersion;
  // Little-endian, joined bytewise so that neither alignment nor host byte order matters: 04 00
  // gives 4.
  std::uint16_t flags = static_cast<std::uint16_t>(h[30] | (h[31] << 8));
  if (flags & (kPreviousCabinet | kNextCabinet)) return CabError::kCabinetSet;
  return CabError::kNone;
}

}  // namespace cabinet_detail

const char* CabErrorText(CabError e) {
  switch (e) {
    case CabError::kNone: return "no error";
    case CabError::kOpen: return "cannot open the cabinet";
    case CabError::kSignature: return "not a cabinet";
    case CabError::kVersion: return "unsupported cabinet version";
    case CabError::kCabinetSet: return "cabinet belongs to a set";
    case CabError::kBadCompression: return "bad compression type";
    case CabError::kBadName: return "member name leaves the destination folder";
    case CabError::kTooLarge: return "member too large";
    case CabError::kDataFormat: return "damaged cabinet";
    case CabError::kChecksum: return "checksum mismatch";
    case CabError::kSize: return "member size differs from the cabinet's record";
    case CabError::kWrite: return "cannot write a member";
    case CabError::kNoMemory: return "out of memory";
  }
  // Reached only by a value outside the enum; without a default case, compilers can warn when a
  // new enumerator has no text.
  return "unknown error";
}
