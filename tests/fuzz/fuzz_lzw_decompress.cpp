// Decompress of arbitrary blobs: byte 0 is the descriptor's level (any
// value, so invalid levels come too; bit 6 also sets an output limit),
// bytes 1-4 the claimed uncompressed size, the rest the blob. The output is checked against a plain decoder
// that keeps whole strings and stops at the same places.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/CDictionaryCodec.h"

namespace {

std::vector<std::uint8_t> Plain(const std::uint8_t* blob, std::uint32_t size, int level, std::uint32_t length) {
  const auto& p = CDictionaryCodec::kLevelParams[level];
  std::vector<std::uint8_t> out;
  const std::uint64_t codes = size >= 4 ? (std::uint64_t{size} - 4) * 8 / p.width : 0;
  std::vector<std::string> dict;
  std::string prev;
  for (std::uint64_t i = 0; i < codes; ++i) {
    std::uint32_t code = 0;
    for (unsigned b = 0; b < p.width; ++b) {
      const std::uint64_t at = i * p.width + b;
      code |= static_cast<std::uint32_t>(blob[at / 8] >> (at % 8) & 1) << b;
    }
    std::string entry;
    if (i % p.codesPerBlock == 0) {
      dict.clear();
      for (int c = 0; c < 256; ++c) dict.emplace_back(1, static_cast<char>(c));
      if (code >= 256) break;
      entry = dict[code];
    } else {
      if (code < dict.size()) {
        entry = dict[code];
      } else if (code == dict.size()) {
        entry = prev + prev[0];
      } else {
        break;
      }
      dict.push_back(prev + entry[0]);
    }
    for (char c : entry) {
      if (out.size() == length) return out;
      out.push_back(static_cast<std::uint8_t>(c));
    }
    prev = entry;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  std::uint32_t claimed;
  std::memcpy(&claimed, data + 1, 4);
  const std::size_t blobSize = size - 5;
  // An exact-size copy, so any read past the blob is caught.
  auto* blob = static_cast<std::uint8_t*>(std::malloc(blobSize ? blobSize : 1));
  std::memcpy(blob, data + 5, blobSize);

  CDictionaryCodec codec;
  codec.SetLevel(2);  // the level an invalid descriptor level leaves in place
  // Bit 6 of the level byte (always an invalid level then) also sets an
  // output limit below the claimed size.
  const std::uint32_t limit = (data[0] & 0x40) ? claimed / 3 : 0xFFFFFFFFu;
  codec.SetOutputLimit(limit);
  CodecBlob in{blob, data[0], static_cast<std::uint32_t>(blobSize), claimed};
  CodecBuffer out{};
  if (codec.Decompress(&in, &out) != 1) std::abort();
  const int level = data[0] < 4 ? data[0] : 2;
  if (codec.Level() != level) std::abort();

  const auto& p = CDictionaryCodec::kLevelParams[level];
  const std::uint64_t codes = blobSize >= 4 ? (std::uint64_t{blobSize} - 4) * 8 / p.width : 0;
  const std::uint64_t bound = CDictionaryCodec::MaxDecodedBytes(codes, p.codesPerBlock);
  const std::uint64_t wanted = claimed < bound ? claimed : bound;
  if (out.length > claimed || out.length > bound || out.length > limit) std::abort();
  if (out.length != (wanted < limit ? wanted : limit)) std::abort();
  if (codec.OutputCapped() != (wanted > limit)) std::abort();

  const auto expected = Plain(blob, static_cast<std::uint32_t>(blobSize), level, out.length);
  if (out.length && !out.data) std::abort();
  if (!expected.empty() && std::memcmp(out.data, expected.data(), expected.size()) != 0) std::abort();
  for (std::size_t i = expected.size(); i < out.length; ++i)
    if (out.data[i] != 0) std::abort();
  codec.Free(out.data);
  std::free(blob);
  return 0;
}
