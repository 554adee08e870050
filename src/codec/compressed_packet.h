// The compressed form of a wire packet's payload, on both sides: recognising
// and unwrapping it on receipt, and building whole compressed packets for
// servers and tools that send them.
//
//   payload (L bytes) = blob at level 3 (codes + 4 trailing bytes)
//                       | uncompressed size (u32 LE) | 00 00 | 01 | 00
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "relaycomms/codec.h"

namespace relaycomms::codec {

constexpr std::uint8_t kCompressedPayloadLevel = 3;
constexpr std::size_t kPacketHeaderSize = 8;
constexpr std::size_t kCompressedTrailerSize = 8;

// A payload is compressed when it is longer than 8 bytes and its
// second-to-last byte is 0x01 (no XML text ends in that byte).
inline bool IsCompressedPayload(const std::uint8_t* payload, std::uint32_t length) {
  return length > kCompressedTrailerSize && payload[length - 2] == 0x01;
}

// The blob descriptor of a compressed payload (IsCompressedPayload holds),
// ready for IDictionaryCodec::Decompress.
CodecBlob CompressedPayloadBlob(const std::uint8_t* payload, std::uint32_t length);

// A whole compressed wire packet (header included) for a text payload made
// of `text` and one terminating 0 byte. Empty when the packet would not fit
// the 32-bit length fields or memory runs out.
std::vector<std::uint8_t> BuildCompressedPacket(std::uint32_t messageId, const void* text, std::size_t length);

}  // namespace relaycomms::codec
