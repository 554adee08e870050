// The dictionary codec: an LZW coder with fixed-width codes whose dictionary
// starts afresh every block of codes. Received game-server payloads marked
// compressed are blobs of this codec at level 3.
//
// Blob layout (the `size` bytes at a blob's data): the codes, least
// significant bit first, one block after another (block k starts at byte
// k * block size; a full block fills its block size exactly, so the codes
// form one continuous bit stream), the last block padded with zero bits to a
// whole byte, then 4 trailing bytes that a reader ignores (written as 0).
//
//   level  code bits  codes per block  block bytes
//     0       12           3840            5760
//     1       13           7936           12896
//     2       14          16128           28224
//     3       15          32512           60960
#pragma once

#include <cstdint>

#include "relaycomms/types.h"

// Plain bytes.
struct CodecBuffer {
  std::uint8_t* data;
  std::uint32_t length;
};

// A compressed blob; `size` counts the 4 trailing bytes.
struct CodecBlob {
  std::uint8_t* data;
  std::uint8_t level;
  std::uint32_t size;
  std::uint32_t uncompressedSize;
};

// Reference-counted; the operations are in table order and the destructor
// follows them. Buffers returned by Compress and Decompress belong to the
// caller, who gives them back with Free.
class IDictionaryCodec {
 public:
  // {C6158B86-AB97-4F6A-9E5A-7176E68240CA}
  static constexpr relaycomms::Guid kIid{
      0xC6158B86u, 0xAB97u, 0x4F6Au, {0x9E, 0x5A, 0x71, 0x76, 0xE6, 0x82, 0x40, 0xCA}};

  // Answers the codec's id and the base id {00000000-0000-0000-C000-000000000046}.
  virtual std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t RC_STDCALL AddRef() = 0;
  // At 0 the object destroys itself.
  virtual std::uint32_t RC_STDCALL Release() = 0;
  // 1 with `out` filled (a new data buffer at the object's level); 0 for a
  // null or empty input, or when the result cannot be had (no memory, or a
  // blob above 4 GiB), and `out` is left as it was.
  virtual relaycomms::rc_bool RC_STDCALL Compress(const CodecBuffer* in, CodecBlob* out) = 0;
  // Decodes at the blob's level (an invalid level keeps the object's level,
  // a valid one becomes the object's level). Always 1. `out` gets a new
  // buffer of the uncompressed size, except that a size above what the
  // blob's codes can produce at most is cut down to that most. Whatever the
  // blob, nothing outside the buffers is touched: decoding stops at the
  // first code that cannot be valid or at the end of the output, and the
  // bytes not decoded are 0. If the output cannot be allocated, `out` is
  // {null, 0}.
  virtual relaycomms::rc_bool RC_STDCALL Decompress(const CodecBlob* in, CodecBuffer* out) = 0;
  // 0..3: 0 (S_OK); anything else: 0x80070057 and the level stays.
  virtual std::int32_t RC_STDCALL SetLevel(std::int8_t level) = 0;
  // Null: 0; otherwise frees a buffer from Compress or Decompress, 1.
  virtual relaycomms::rc_bool RC_STDCALL Free(std::uint8_t* data) = 0;
  virtual ~IDictionaryCodec() = default;
};
