// Little-endian fields of the wire packets.
#pragma once

#include <cstdint>

namespace net {

// The largest payload a packet may declare; a server that claims more is
// treated as sending garbage rather than allowed to make the client buffer
// gigabytes.
constexpr std::uint32_t kMaxPayload = 64u * 1024 * 1024;

inline std::uint32_t GetLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace net
