// Compress then Decompress: byte 0 picks the level, the rest is the input.
// What comes back must be the input, at the blob's own level.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/CDictionaryCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int level = data[0] & 3;
  const std::size_t n = size - 1;
  auto* input = static_cast<std::uint8_t*>(std::malloc(n));
  std::memcpy(input, data + 1, n);

  CDictionaryCodec codec;
  codec.SetLevel(static_cast<std::int8_t>(level));
  CodecBuffer in{input, static_cast<std::uint32_t>(n)};
  CodecBlob blob{};
  if (codec.Compress(&in, &blob) != 1) std::abort();
  const unsigned width = CDictionaryCodec::kLevelParams[level].width;
  // At least one code, at most one code per byte, plus the trailing bytes.
  if (blob.level != level || blob.uncompressedSize != n) std::abort();
  if (blob.size < 4 + (width + 7) / 8 || blob.size > 4 + (n * width + 7) / 8) std::abort();
  for (int i = 1; i <= 4; ++i)
    if (blob.data[blob.size - i] != 0) std::abort();

  CDictionaryCodec other;  // a fresh object, as a receiver would use
  CodecBuffer out{};
  other.Decompress(&blob, &out);
  if (out.length != n || std::memcmp(out.data, input, n) != 0) std::abort();
  codec.Free(blob.data);
  other.Free(out.data);
  std::free(input);
  return 0;
}
