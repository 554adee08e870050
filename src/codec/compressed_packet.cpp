/*
 * Builds compressed packets and describes received ones for decompression. Building compresses the
 * text with its terminating zero, then lays out header, blob and trailer in a new vector. The
 * receiving side copies nothing: its descriptor points into the caller's payload, which must
 * outlive it.
 */
#include "codec/compressed_packet.h"

#include <cstring>

#include "codec/CDictionaryCodec.h"

namespace relaycomms::codec {

namespace {

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t GetLe32(const std::uint8_t* p) {
  // Each byte is widened before shifting, since a promoted signed int could overflow at 24 bits.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

CodecBlob CompressedPayloadBlob(const std::uint8_t* payload, std::uint32_t length) {
  CodecBlob blob{};
  blob.data = const_cast<std::uint8_t*>(payload);  // Decompress only reads it
  blob.level = kCompressedPayloadLevel;
  // Needs length of at least 8, or the unsigned subtraction wraps.
  blob.size = length - static_cast<std::uint32_t>(kCompressedTrailerSize);
  blob.uncompressedSize = GetLe32(payload + length - kCompressedTrailerSize);
  return blob;
}

std::vector<std::uint8_t> BuildCompressedPacket(std::uint32_t messageId, const void* text, std::size_t length) {
  // Leaves room for the terminator: length + 1 must still fit 32 bits.
  if (length >= UINT32_MAX) return {};
  std::vector<std::uint8_t> plain(length + 1, 0);
  if (length) std::memcpy(plain.data(), text, length);

  CDictionaryCodec codec;
  codec.SetLevel(kCompressedPayloadLevel);
  CodecBuffer in{plain.data(), static_cast<std::uint32_t>(plain.size())};
  CodecBlob blob{};
  if (!codec.Compress(&in, &blob)) return {};

  const std::uint64_t payload = static_cast<std::uint64_t>(blob.size) + kCompressedTrailerSize;
  if (payload > UINT32_MAX) {
    codec.Free(blob.data);
    return {};
  }
  std::vector<std::uint8_t> packet(kPacketHeaderSize + payload, 0);
  PutLe32(packet.data(), messageId);
  PutLe32(packet.data() + 4, static_cast<std::uint32_t>(payload));
  std::memcpy(packet.data() + kPacketHeaderSize, blob.data, blob.size);
  // With a 20-byte blob, payload is 28 and the trailer starts at packet offset 28; its byte 6 is
  // payload[26], the length - 2 position IsCompressedPayload tests.
  std::uint8_t* trailer = packet.data() + kPacketHeaderSize + blob.size;
  PutLe32(trailer, blob.uncompressedSize);
  // trailer[4], trailer[5]: not read by receivers; sent as 0.
  trailer[6] = 0x01;
  trailer[7] = 0x00;
  codec.Free(blob.data);
  return packet;
}

}  // namespace relaycomms::codec
