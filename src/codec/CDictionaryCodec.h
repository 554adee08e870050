// The module's dictionary codec object.
//
// Expanding one received payload (what the packet socket does for every
// compressed packet): a local object, never Released, one per payload.
//
//   CDictionaryCodec codec;                // level 0 until the blob says 3
//   CodecBlob blob = CompressedPayloadBlob(payload, length);  // compressed_packet.h
//   CodecBuffer text{};
//   codec.Decompress(&blob, &text);        // always 1; text.data may be null
//   ... text.data[0 .. text.length) ...
//   codec.Free(text.data);
//
// Not safe for use from two threads at once; each thread uses its own.
#pragma once

#include <cstdint>

#include "relaycomms/codec.h"

struct CodecLevelParams {
  std::uint8_t width;            // bits per code
  std::uint32_t dictionarySize;  // 1 << width
  std::uint32_t codesPerBlock;   // dictionarySize - 256
  std::uint32_t blockSize;       // codesPerBlock * width / 8
  std::uint32_t codeMask;        // dictionarySize - 1
};

class CDictionaryCodec final : public IDictionaryCodec {
 public:
  static constexpr int kLevels = 4;
  static const CodecLevelParams kLevelParams[kLevels];

  CDictionaryCodec();
  ~CDictionaryCodec() override;
  CDictionaryCodec(const CDictionaryCodec&) = delete;
  CDictionaryCodec& operator=(const CDictionaryCodec&) = delete;

  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) override;
  std::uint32_t RC_STDCALL AddRef() override;
  std::uint32_t RC_STDCALL Release() override;
  relaycomms::rc_bool RC_STDCALL Compress(const CodecBuffer* in, CodecBlob* out) override;
  relaycomms::rc_bool RC_STDCALL Decompress(const CodecBlob* in, CodecBuffer* out) override;
  std::int32_t RC_STDCALL SetLevel(std::int8_t level) override;
  relaycomms::rc_bool RC_STDCALL Free(std::uint8_t* data) override;

  std::uint8_t Level() const { return level_; }

  // The most bytes one Decompress may produce. A blob that would produce
  // more (its uncompressed size, cut down to what its codes can make at
  // most, is larger) gets an output of exactly `limit` bytes, decoded up to
  // there, and OutputCapped() is true until the next Decompress. Nothing
  // past the limit is ever allocated. The default is no limit beyond the
  // blob's own uncompressed size, which only callers that trust the blob
  // should keep.
  void SetOutputLimit(std::uint32_t limit) { outputLimit_ = limit; }
  bool OutputCapped() const { return outputCapped_; }

  // The most bytes `codes` codes can decode to when the dictionary starts
  // afresh every `codesPerBlock` codes: a block's i-th code (from 0) names a
  // string of at most i + 1 bytes, so a block of n codes gives at most
  // n(n+1)/2 bytes.
  static std::uint64_t MaxDecodedBytes(std::uint64_t codes, std::uint32_t codesPerBlock);

 private:
  std::uint32_t refCount_;
  std::uint8_t level_;
  CodecLevelParams params_;
  std::uint32_t outputLimit_ = UINT32_MAX;
  bool outputCapped_ = false;
};
