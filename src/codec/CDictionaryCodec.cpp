#include "codec/CDictionaryCodec.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

using relaycomms::Guid;
using relaycomms::rc_bool;

// Codes are packed and read as little-endian words straight from memory.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr Guid kIidUnknown{0x00000000u, 0x0000u, 0x0000u, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

inline std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void Store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

inline std::size_t NextPow2(std::size_t v) {
  std::size_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

// ---------------------------------------------------------------------------
// Compressor. The dictionary of a block is an open-addressed hash table from
// (prefix code, next byte) to the code of that string; each slot packs a
// tagged 23-bit key above a 16-bit code, 0 meaning empty. The table is sized
// to twice the codes the block can emit, so it is at most half full and a
// short input does not pay for clearing a full-size table.

constexpr std::uint32_t kKeyTag = 1u << 23;

inline std::uint32_t SlotOf(std::uint32_t key, unsigned shift) { return (key * 0x9E3779B1u) >> shift; }

// Writes codes least significant bit first into a buffer that grows by
// whole blocks; a 64-bit accumulator is spilled 32 bits at a time.
class CodeWriter {
 public:
  ~CodeWriter() { std::free(data_); }

  // Room for `bytes` more bytes plus the spill word.
  bool Reserve(std::size_t bytes) {
    const std::size_t need = pos_ + bytes + 8;
    if (need <= capacity_) return true;
    std::size_t cap = std::max(need, capacity_ + capacity_ / 2);
    auto* p = static_cast<std::uint8_t*>(std::realloc(data_, cap));
    if (!p) return false;
    data_ = p;
    capacity_ = cap;
    return true;
  }

  inline void Put(std::uint32_t code, unsigned width) {
    acc_ |= static_cast<std::uint64_t>(code) << bits_;
    bits_ += width;
    if (bits_ >= 32) {
      Store32(data_ + pos_, static_cast<std::uint32_t>(acc_));
      pos_ += 4;
      acc_ >>= 32;
      bits_ -= 32;
    }
  }

  // Flushes the last partial bytes; returns the number of code bytes.
  std::size_t Finish() {
    while (bits_ > 0) {
      data_[pos_++] = static_cast<std::uint8_t>(acc_);
      acc_ >>= 8;
      bits_ = bits_ > 8 ? bits_ - 8 : 0;
    }
    return pos_;
  }

  std::uint8_t* Release() {
    std::uint8_t* p = data_;
    data_ = nullptr;
    return p;
  }

  std::uint8_t* data_ = nullptr;

 private:
  std::size_t capacity_ = 0;
  std::size_t pos_ = 0;
  std::uint64_t acc_ = 0;
  unsigned bits_ = 0;
};

}  // namespace

const CodecLevelParams CDictionaryCodec::kLevelParams[kLevels] = {
    {12, 4096, 3840, 5760, 4095},
    {13, 8192, 7936, 12896, 8191},
    {14, 16384, 16128, 28224, 16383},
    {15, 32768, 32512, 60960, 32767},
};

CDictionaryCodec::CDictionaryCodec() : refCount_(1), level_(0), params_(kLevelParams[0]) {}

CDictionaryCodec::~CDictionaryCodec() = default;

std::int32_t CDictionaryCodec::QueryInterface(const Guid& iid, void** out) {
  if (!out) return relaycomms::kResultInvalidArg;
  if (iid == kIidUnknown || iid == IDictionaryCodec::kIid) {
    *out = static_cast<IDictionaryCodec*>(this);
    AddRef();
    return relaycomms::kResultOk;
  }
  return relaycomms::kResultNoInterface;
}

std::uint32_t CDictionaryCodec::AddRef() { return ++refCount_; }

std::uint32_t CDictionaryCodec::Release() {
  const std::uint32_t count = --refCount_;
  if (count == 0) delete this;
  return count;
}

std::int32_t CDictionaryCodec::SetLevel(std::int8_t level) {
  if (level < 0 || level >= kLevels) return relaycomms::kResultInvalidArg;
  level_ = static_cast<std::uint8_t>(level);
  params_ = kLevelParams[level];
  return relaycomms::kResultOk;
}

rc_bool CDictionaryCodec::Free(std::uint8_t* data) {
  if (!data) return 0;
  std::free(data);
  return 1;
}

std::uint64_t CDictionaryCodec::MaxDecodedBytes(std::uint64_t codes, std::uint32_t codesPerBlock) {
  const std::uint64_t c = codesPerBlock;
  const std::uint64_t full = codes / c;
  const std::uint64_t rest = codes % c;
  return full * (c * (c + 1) / 2) + rest * (rest + 1) / 2;
}

rc_bool CDictionaryCodec::Compress(const CodecBuffer* in, CodecBlob* out) {
  if (!in || !out || !in->data || in->length == 0) return 0;

  const std::uint8_t* const src = in->data;
  const std::size_t n = in->length;
  const unsigned width = params_.width;
  const std::uint32_t perBlock = params_.codesPerBlock;

  CodeWriter writer;
  std::uint64_t* table = nullptr;
  std::size_t tableSlots = 0;

  std::size_t p = 0;
  while (p < n) {
    // Every code takes at least one byte, so a block emits at most this many.
    const std::size_t maxCodes = std::min<std::size_t>(perBlock, n - p);
    if (!writer.Reserve((maxCodes * width + 7) / 8)) {
      std::free(table);
      return 0;
    }
    const std::size_t slots = NextPow2(std::max<std::size_t>(2 * maxCodes, 64));
    if (slots > tableSlots) {
      std::free(table);
      table = static_cast<std::uint64_t*>(std::malloc(slots * sizeof(std::uint64_t)));
      if (!table) return 0;
      tableSlots = slots;
    }
    std::memset(table, 0, slots * sizeof(std::uint64_t));
    const std::uint32_t slotMask = static_cast<std::uint32_t>(slots - 1);
    const unsigned shift = 32 - __builtin_ctzll(slots);

    std::uint32_t next = 256;
    std::uint32_t emitted = 0;
    std::uint32_t cur = src[p++];
    for (;;) {
      if (p == n) {
        writer.Put(cur, width);
        break;
      }
      const std::uint32_t c = src[p];
      const std::uint32_t key = kKeyTag | (cur << 8) | c;
      std::uint32_t h = SlotOf(key, shift);
      bool found = false;
      for (;;) {
        const std::uint64_t s = table[h];
        if ((s >> 16) == key) {
          cur = static_cast<std::uint32_t>(s & 0xFFFF);
          found = true;
          break;
        }
        if (s == 0) break;
        h = (h + 1) & slotMask;
      }
      if (found) {
        ++p;
        continue;
      }
      // The entry added by a block's last code is never used; adding it
      // anyway keeps the loop simple and stays within the code range.
      table[h] = (static_cast<std::uint64_t>(key) << 16) | next++;
      writer.Put(cur, width);
      if (++emitted == perBlock) break;  // c starts the next block
      cur = c;
      ++p;
    }
  }
  std::free(table);

  const std::size_t codeBytes = writer.Finish();
  if (codeBytes > UINT32_MAX - 4) return 0;
  // Reserve kept 8 spare bytes past the codes: room for the trailing word.
  Store32(writer.data_ + codeBytes, 0);
  out->uncompressedSize = in->length;
  out->size = static_cast<std::uint32_t>(codeBytes + 4);
  out->level = level_;
  out->data = writer.Release();
  return 1;
}

rc_bool CDictionaryCodec::Decompress(const CodecBlob* in, CodecBuffer* out) {
  outputCapped_ = false;
  if (!out) return 1;
  if (!in) {
    out->data = nullptr;
    out->length = 0;
    return 1;
  }
  SetLevel(static_cast<std::int8_t>(in->level));

  const unsigned width = params_.width;
  const std::uint32_t mask = params_.codeMask;
  const std::uint32_t perBlock = params_.codesPerBlock;
  const std::uint8_t* const blob = in->data;
  const std::uint64_t codes = (blob && in->size >= 4) ? (static_cast<std::uint64_t>(in->size - 4) * 8) / width
                                                      : 0;

  // A claimed size above what the codes can produce at most would only add
  // zeros; capping it keeps a short packet from asking for gigabytes. Codes
  // that really expand that far (every code one byte longer than the last:
  // 528 MB from one 60 KB block at level 3) are held to the output limit.
  const std::uint64_t wanted = std::min<std::uint64_t>(in->uncompressedSize, MaxDecodedBytes(codes, perBlock));
  outputCapped_ = wanted > outputLimit_;
  const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, outputLimit_));
  auto* dst = static_cast<std::uint8_t*>(std::calloc(length ? length : 1, 1));
  out->data = dst;
  out->length = dst ? length : 0;
  if (!dst || codes == 0 || length == 0) return 1;

  struct Entry {
    std::uint32_t pos;  // the string lies in the output already
    std::uint32_t len;
  };
  const std::size_t entries = static_cast<std::size_t>(std::min<std::uint64_t>(codes, perBlock));
  auto* table = static_cast<Entry*>(std::malloc(entries * sizeof(Entry)));
  if (!table) return 1;  // nothing decoded: all zeros

  // Copies len bytes from an earlier part of the output (src + len <= o), in
  // 16-byte chunks when the output has room for the overhang. Each chunk is
  // loaded before it is stored, and only bytes below o are ever needed, so a
  // source that runs into the destination still reads correct bytes.
  const std::size_t end = length;
  auto copyString = [&](std::size_t o, std::size_t from, std::size_t len) {
    if (o + ((len + 15) & ~std::size_t{15}) <= end) {
      std::uint8_t chunk[16];
      std::size_t done = 0;
      do {
        std::memcpy(chunk, dst + from + done, 16);
        std::memcpy(dst + o + done, chunk, 16);
        done += 16;
      } while (done < len);
    } else {
      std::memcpy(dst + o, dst + from, len);
    }
  };

  std::size_t o = 0;      // bytes written
  std::uint64_t bit = 0;  // bit position of the next code
  std::uint64_t read = 0;
  while (read < codes) {
    const std::uint32_t blockCodes = static_cast<std::uint32_t>(std::min<std::uint64_t>(perBlock, codes - read));
    read += blockCodes;

    // Codes are read with one 32-bit load each; the blob's 4 trailing bytes
    // keep the load of the last code inside the blob.
    auto readCode = [&]() -> std::uint32_t {
      const std::uint32_t v = Load32(blob + (bit >> 3)) >> (bit & 7);
      bit += width;
      return v & mask;
    };

    std::uint32_t k = readCode();
    if (k >= 256 || o >= end) goto done;
    dst[o] = static_cast<std::uint8_t>(k);
    std::size_t prevLen = 1;
    ++o;
    std::uint32_t next = 256;
    for (std::uint32_t i = 1; i < blockCodes; ++i) {
      k = readCode();
      const std::uint32_t prevPos = static_cast<std::uint32_t>(o - prevLen);
      if (k < 256) {
        if (o >= end) goto done;
        table[next - 256] = {prevPos, static_cast<std::uint32_t>(prevLen + 1)};
        ++next;
        dst[o++] = static_cast<std::uint8_t>(k);
        prevLen = 1;
      } else if (k < next) {
        const Entry e = table[k - 256];
        table[next - 256] = {prevPos, static_cast<std::uint32_t>(prevLen + 1)};
        ++next;
        if (e.len > end - o) {
          std::memcpy(dst + o, dst + e.pos, end - o);
          o = end;
          goto done;
        }
        copyString(o, e.pos, e.len);
        o += e.len;
        prevLen = e.len;
      } else if (k == next) {
        // The code being defined: the previous string and its own first byte.
        table[next - 256] = {prevPos, static_cast<std::uint32_t>(prevLen + 1)};
        ++next;
        if (prevLen + 1 > end - o) {
          std::memcpy(dst + o, dst + prevPos, end - o);
          o = end;
          goto done;
        }
        copyString(o, prevPos, prevLen);
        dst[o + prevLen] = dst[prevPos];
        o += prevLen + 1;
        prevLen = prevLen + 1;
      } else {
        goto done;  // no valid blob names a code beyond the next one
      }
    }
  }
done:
  // Chunked copies may have run up to 15 bytes past the last string.
  std::memset(dst + o, 0, std::min<std::size_t>(16, end - o));
  std::free(table);
  return 1;
}
