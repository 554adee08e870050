// Shared by the cabinet decoders (cabinet_mspack.cpp on Linux,
// cabinet_fdi.cpp on Windows): the limits and the header checks that are
// ours rather than the decoder's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "upgrade/cabinet.h"

namespace cabinet_detail {

// The largest member held in memory. Master version and index files are
// settings texts of a few kilobytes; a member that claims more is refused
// before anything is allocated, so a hostile download cannot make us reserve
// gigabytes.
constexpr std::uint32_t kMaxMemoryMember = 64u << 20;
// Destination paths (folder plus member name) longer than a Linux path are
// refused; the 259 characters of a Windows path would be too few for base
// folders under a home directory.
constexpr std::size_t kMaxPath = 4095;
// Bytes of the header that are checked before the decoder sees it:
// signature at 0, minor and major version at 24 and 25, flags at 30.
constexpr std::size_t kHeaderCheck = 36;

// Header flags.
constexpr std::uint16_t kPreviousCabinet = 0x1;
constexpr std::uint16_t kNextCabinet = 0x2;
constexpr std::uint16_t kReservePresent = 0x4;

// The checks on the first `size` bytes of a cabinet (at most kHeaderCheck
// are looked at): a cabinet, of version 1.3, not one of a set.
CabError CheckHeader(const std::uint8_t* header, std::size_t size);

inline void SetError(CabError* out, CabError e) {
  if (out) *out = e;
}

}  // namespace cabinet_detail
