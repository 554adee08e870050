#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/CDictionaryCodec.h"
#include "codec/compressed_packet.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// --- An independent, deliberately plain model of the blob format ----------

// Packs codes block by block, each block placed at k * blockSize.
Bytes PackCodes(const std::vector<std::uint32_t>& codes, int level) {
  const auto& p = CDictionaryCodec::kLevelParams[level];
  const std::size_t blocks = (codes.size() + p.codesPerBlock - 1) / p.codesPerBlock;
  Bytes out;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t first = b * p.codesPerBlock;
    const std::size_t count = std::min<std::size_t>(p.codesPerBlock, codes.size() - first);
    const std::size_t bytes = (count * p.width + 7) / 8;
    EXPECT_EQ(out.size(), b * p.blockSize);
    out.resize(out.size() + bytes, 0);
    std::uint8_t* block = out.data() + b * p.blockSize;
    for (std::size_t i = 0; i < count; ++i)
      for (unsigned bit = 0; bit < p.width; ++bit)
        if (codes[first + i] >> bit & 1) {
          const std::size_t at = i * p.width + bit;
          block[at / 8] |= static_cast<std::uint8_t>(1u << (at % 8));
        }
  }
  out.insert(out.end(), 4, 0);
  return out;
}

// LZW with a map from (prefix code, byte), the dictionary dropped every
// codesPerBlock codes.
std::vector<std::uint32_t> ModelCodes(const Bytes& in, int level) {
  const auto& p = CDictionaryCodec::kLevelParams[level];
  std::vector<std::uint32_t> codes;
  std::unordered_map<std::uint32_t, std::uint32_t> dict;
  std::uint32_t next = 256;
  std::size_t i = 0;
  while (i < in.size()) {
    std::uint32_t cur = in[i++];
    while (i < in.size()) {
      auto it = dict.find(cur << 8 | in[i]);
      if (it == dict.end()) break;
      cur = it->second;
      ++i;
    }
    if (i < in.size()) dict[cur << 8 | in[i]] = next++;
    codes.push_back(cur);
    if (codes.size() % p.codesPerBlock == 0) {
      dict.clear();
      next = 256;
    }
  }
  return codes;
}

// The model's decoder for well-formed codes: whole strings, no limits.
Bytes ModelDecode(const std::vector<std::uint32_t>& codes, int level, std::size_t* longest = nullptr) {
  const auto& p = CDictionaryCodec::kLevelParams[level];
  Bytes out;
  std::vector<Bytes> dict;
  Bytes prev;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i % p.codesPerBlock == 0) {
      dict.clear();
      for (int b = 0; b < 256; ++b) dict.push_back(Bytes{static_cast<std::uint8_t>(b)});
      prev = dict[codes[i]];
    } else {
      Bytes entry = codes[i] < dict.size() ? dict[codes[i]] : prev;
      if (codes[i] >= dict.size()) entry.push_back(prev[0]);
      Bytes added = prev;
      added.push_back(entry[0]);
      dict.push_back(added);
      prev = entry;
    }
    out.insert(out.end(), prev.begin(), prev.end());
    if (longest) *longest = std::max(*longest, prev.size());
  }
  return out;
}

// --- Helpers around the object under test -------------------------------

Bytes CompressWith(CDictionaryCodec& codec, const Bytes& in, CodecBlob* blobOut = nullptr) {
  CodecBuffer buf{const_cast<std::uint8_t*>(in.data()), static_cast<std::uint32_t>(in.size())};
  CodecBlob blob{};
  EXPECT_EQ(codec.Compress(&buf, &blob), 1);
  EXPECT_EQ(blob.uncompressedSize, in.size());
  EXPECT_EQ(blob.level, codec.Level());
  Bytes out(blob.data, blob.data + blob.size);
  if (blobOut) *blobOut = blob;
  EXPECT_EQ(codec.Free(blob.data), 1);
  return out;
}

Bytes Compress(const Bytes& in, int level) {
  CDictionaryCodec codec;
  EXPECT_EQ(codec.SetLevel(static_cast<std::int8_t>(level)), 0);
  return CompressWith(codec, in);
}

Bytes Decompress(const Bytes& blob, int level, std::uint32_t size, CDictionaryCodec* codec = nullptr) {
  CDictionaryCodec local;
  if (!codec) codec = &local;
  CodecBlob in{const_cast<std::uint8_t*>(blob.data()), static_cast<std::uint8_t>(level),
               static_cast<std::uint32_t>(blob.size()), size};
  CodecBuffer out{reinterpret_cast<std::uint8_t*>(1), 12345};
  EXPECT_EQ(codec->Decompress(&in, &out), 1);
  EXPECT_NE(out.data, nullptr);
  Bytes result(out.data, out.data + out.length);
  codec->Free(out.data);
  return result;
}

Bytes RandomBytes(std::size_t n, std::uint32_t seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng() % alphabet);
  return b;
}

Bytes XmlMessages(std::size_t n) {
  std::mt19937 rng(7);
  std::string s;
  const char* names[] = {"Kestrel", "Marlin", "Osprey", "Heron", "Lynx"};
  while (s.size() < n) {
    s += "<X><Msg id=\"" + std::to_string(rng() % 100000) + "\" kind=\"table\"><Seat no=\"" +
         std::to_string(rng() % 10) + "\" player=\"" + names[rng() % 5] + "\" chips=\"" +
         std::to_string(rng() % 1000000) + "\"/><Text>Hello &amp; welcome</Text></Msg></X>";
  }
  s.resize(n);
  return B(s);
}

// --- Worked facts ----------------------------------------------------------

TEST(DictionaryCodec, WorkedFactsAreByteExact) {
  struct Case {
    std::string input;
    int level;
    Bytes packed;
  };
  const std::vector<Case> cases = {
      {"x", 0, {0x78, 0x00}},
      {"x", 1, {0x78, 0x00}},
      {"x", 2, {0x78, 0x00}},
      {"x", 3, {0x78, 0x00}},
      {"abc", 0, {0x61, 0x20, 0x06, 0x63, 0x00}},
      {"abc", 3, {0x61, 0x00, 0x31, 0xC0, 0x18, 0x00}},
      {"aaaa", 0, {0x61, 0x00, 0x10, 0x61, 0x00}},
      {"aaaa", 3, {0x61, 0x00, 0x80, 0x40, 0x18, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " at level " + std::to_string(c.level));
    Bytes expected = c.packed;
    expected.insert(expected.end(), 4, 0);
    const Bytes blob = Compress(B(c.input), c.level);
    EXPECT_EQ(blob, expected);
    EXPECT_EQ(Decompress(blob, c.level, static_cast<std::uint32_t>(c.input.size())), B(c.input));
  }
}

// --- The object -------------------------------------------------------------

TEST(DictionaryCodec, OperationsSitInTableOrder) {
  // An Itanium pointer to a virtual member holds 1 + its byte offset in the
  // table; the host relies on these positions.
  auto slot = [](auto member) {
    std::ptrdiff_t raw[2];
    static_assert(sizeof(member) == sizeof(raw));
    std::memcpy(raw, &member, sizeof(raw));
    return (raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
  };
  EXPECT_EQ(slot(&IDictionaryCodec::QueryInterface), 0);
  EXPECT_EQ(slot(&IDictionaryCodec::AddRef), 1);
  EXPECT_EQ(slot(&IDictionaryCodec::Release), 2);
  EXPECT_EQ(slot(&IDictionaryCodec::Compress), 3);
  EXPECT_EQ(slot(&IDictionaryCodec::Decompress), 4);
  EXPECT_EQ(slot(&IDictionaryCodec::SetLevel), 5);
  EXPECT_EQ(slot(&IDictionaryCodec::Free), 6);
}

TEST(DictionaryCodec, QueryInterfaceAndReferenceCounting) {
  IDictionaryCodec* codec = new CDictionaryCodec;
  EXPECT_EQ(codec->QueryInterface(IDictionaryCodec::kIid, nullptr), relaycomms::kResultInvalidArg);

  const relaycomms::Guid unknown{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  void* out = nullptr;
  EXPECT_EQ(codec->QueryInterface(unknown, &out), 0);
  EXPECT_EQ(out, codec);
  out = nullptr;
  EXPECT_EQ(codec->QueryInterface(IDictionaryCodec::kIid, &out), 0);
  EXPECT_EQ(out, codec);

  relaycomms::Guid other = IDictionaryCodec::kIid;
  other.data4[7] ^= 1;
  void* untouched = &other;
  EXPECT_EQ(codec->QueryInterface(other, &untouched), relaycomms::kResultNoInterface);
  EXPECT_EQ(untouched, &other);

  // 1 (creator) + 2 (queries) so far.
  EXPECT_EQ(codec->AddRef(), 4u);
  EXPECT_EQ(codec->Release(), 3u);
  EXPECT_EQ(codec->Release(), 2u);
  EXPECT_EQ(codec->Release(), 1u);
  EXPECT_EQ(codec->Release(), 0u);  // destroyed; the leak checker sees otherwise

  EXPECT_EQ((new CDictionaryCodec)->Release(), 0u);
}

TEST(DictionaryCodec, SetLevelAcceptsOnlyZeroToThree) {
  CDictionaryCodec codec;
  EXPECT_EQ(codec.Level(), 0);
  for (int level : {3, 1, 2, 0}) {
    EXPECT_EQ(codec.SetLevel(static_cast<std::int8_t>(level)), 0);
    EXPECT_EQ(codec.Level(), level);
  }
  EXPECT_EQ(codec.SetLevel(2), 0);
  for (int bad : {4, -1, 127, -128}) {
    EXPECT_EQ(codec.SetLevel(static_cast<std::int8_t>(bad)), relaycomms::kResultInvalidArg);
    EXPECT_EQ(codec.Level(), 2);
  }
  // The level decides the blob: two codes of 14 bits.
  const Bytes blob = CompressWith(codec, B("ab"));
  EXPECT_EQ(blob.size(), 4u + 4u);
}

TEST(DictionaryCodec, CompressRefusesMissingOrEmptyInputAndLeavesOutAlone) {
  CDictionaryCodec codec;
  std::uint8_t byte = 'x';
  std::uint8_t marker = 0;
  const CodecBlob sentinel{&marker, 9, 77, 88};
  CodecBlob out = sentinel;
  CodecBuffer empty{&byte, 0};
  CodecBuffer nodata{nullptr, 5};
  CodecBuffer good{&byte, 1};
  EXPECT_EQ(codec.Compress(&empty, &out), 0);
  EXPECT_EQ(codec.Compress(&nodata, &out), 0);
  EXPECT_EQ(codec.Compress(nullptr, &out), 0);
  EXPECT_EQ(codec.Compress(&good, nullptr), 0);
  EXPECT_EQ(std::memcmp(&out, &sentinel, sizeof out), 0);
  EXPECT_EQ(codec.Free(nullptr), 0);
}

// --- Format against the model ---------------------------------------------

TEST(DictionaryCodec, BlobsMatchThePlainModelAcrossBlocks) {
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"random", RandomBytes(20000, 1)},
      {"few symbols", RandomBytes(300000, 2, 3)},
      {"xml", XmlMessages(400000)},
  };
  for (const auto& [name, input] : inputs) {
    for (int level = 0; level < 4; ++level) {
      SCOPED_TRACE(name + " at level " + std::to_string(level));
      const Bytes blob = Compress(input, level);
      const auto codes = ModelCodes(input, level);
      EXPECT_EQ(blob, PackCodes(codes, level));
      EXPECT_EQ(Decompress(blob, level, static_cast<std::uint32_t>(input.size())), input);
    }
  }
}

TEST(DictionaryCodec, SecondBlockStartsAtBlockSizeWithFreshDictionary) {
  // Random bytes over a small alphabet: the first block's dictionary knows
  // many pairs, so only a fresh dictionary codes the next byte on its own.
  const Bytes input = RandomBytes(40000, 3, 4);
  const Bytes blob = Compress(input, 0);
  const auto codes = ModelCodes(input, 0);
  ASSERT_GT(codes.size(), 3840u);

  EXPECT_EQ(ModelDecode(codes, 0), input);
  const std::vector<std::uint32_t> firstBlock(codes.begin(), codes.begin() + 3840);
  const std::size_t consumed = ModelDecode(firstBlock, 0).size();
  ASSERT_LT(consumed, input.size());

  // The 3841st code is read from byte 5760, bit 0, and is a single byte.
  const std::uint32_t first = (blob[5760] | blob[5761] << 8) & 0xFFF;
  EXPECT_EQ(first, codes[3840]);
  EXPECT_EQ(first, input[consumed]);
}

// --- Round trips -------------------------------------------------------------

TEST(DictionaryCodec, RoundTripsLongRunsAndRepeatsThatNeedLongStringsAndBigPools) {
  // A run of one byte builds strings one byte longer per code: 100 KB at
  // level 0 needs about 100 KB of strings in one block (a fixed pool of
  // width x dictionary size would hold 49,152 bytes), and 600 KB at level 3
  // builds strings of 1,095 bytes (a fixed build buffer would hold 1,022).
  Bytes chunk = RandomBytes(3000, 4);
  Bytes repeated;
  for (int i = 0; i < 200; ++i) repeated.insert(repeated.end(), chunk.begin(), chunk.end());
  Bytes mixed;
  for (int i = 0; i < 40; ++i) {
    mixed.insert(mixed.end(), 5000 + i * 97, static_cast<std::uint8_t>(i));
    Bytes r = RandomBytes(2000, 100 + i);
    mixed.insert(mixed.end(), r.begin(), r.end());
  }
  struct Case {
    std::string name;
    Bytes input;
  };
  const std::vector<Case> cases = {
      {"100 KB run", Bytes(100000, 'a')},  {"600 KB run", Bytes(600000, 0)},
      {"2.5 MB run", Bytes(2500000, 'z')}, {"repeated 3000-byte chunk", repeated},
      {"runs between noise", mixed},
  };
  for (const auto& c : cases) {
    for (int level = 0; level < 4; ++level) {
      SCOPED_TRACE(c.name + " at level " + std::to_string(level));
      const Bytes blob = Compress(c.input, level);
      EXPECT_EQ(Decompress(blob, level, static_cast<std::uint32_t>(c.input.size())), c.input);
    }
  }
  // The 600 KB run does need strings longer than 1,022 bytes.
  std::size_t longest = 0;
  ModelDecode(ModelCodes(Bytes(600000, 0), 3), 3, &longest);
  EXPECT_GT(longest, 1022u);
}

TEST(DictionaryCodec, RoundTripsEveryShortLengthAndManyBlocksAtLevelZero) {
  // All lengths 1..300 of mixed content, then more than 256 blocks at
  // level 0 (one call is not limited to a fixed set of block writers).
  const Bytes base = XmlMessages(300);
  for (std::size_t n = 1; n <= base.size(); ++n) {
    const Bytes in(base.begin(), base.begin() + n);
    for (int level = 0; level < 4; ++level)
      ASSERT_EQ(Decompress(Compress(in, level), level, static_cast<std::uint32_t>(n)), in)
          << n << " bytes at level " << level;
  }
  const Bytes big = RandomBytes(1100000, 5);
  const Bytes blob = Compress(big, 0);
  EXPECT_GT(blob.size(), 256u * 5760u);
  EXPECT_EQ(Decompress(blob, 0, static_cast<std::uint32_t>(big.size())), big);
}

TEST(DictionaryCodec, ReusedObjectFollowsEachBlobsLevel) {
  CDictionaryCodec codec;
  const Bytes text = XmlMessages(5000);
  for (int level : {3, 0, 2, 1}) {
    const Bytes blob = Compress(text, level);
    EXPECT_EQ(Decompress(blob, level, 5000, &codec), text);
    EXPECT_EQ(codec.Level(), level);
  }
  // An invalid level in the descriptor keeps the object's level (1 now).
  const Bytes blob = Compress(text, 1);
  EXPECT_EQ(Decompress(blob, 7, 5000, &codec), text);
  EXPECT_EQ(codec.Level(), 1);
}

// --- Hostile blobs -----------------------------------------------------------

TEST(DictionaryCodec, HostileBlobsStopCleanlyAndZeroFill) {
  struct Case {
    std::string name;
    Bytes blob;
    int level;
    std::uint32_t size;
    Bytes expected;
  };
  const auto packed = [](std::vector<std::uint32_t> codes, int level) { return PackCodes(codes, level); };
  std::vector<Case> cases = {
      {"first code not a byte", packed({300, 97, 98}, 0), 0, 6, Bytes(6, 0)},
      {"code beyond the next", packed({97, 98, 259, 99}, 3), 3, 8, {'a', 'b', 0, 0, 0, 0, 0, 0}},
      {"first code of second block not a byte",
       [] {
         std::vector<std::uint32_t> c(3840, 'q');
         c.push_back(256);
         c.push_back('r');
         return PackCodes(c, 0);
       }(),
       0, 3845,
       [] {
         Bytes e(3840, 'q');
         e.insert(e.end(), 5, 0);
         return e;
       }()},
      // The copy of "ab" from the front would also bring its "c" along.
      {"stop right after a copied string", packed({97, 98, 99, 256, 300, 97, 97, 97, 97, 97}, 0), 0, 20,
       [] {
         Bytes e = B("abcab");
         e.resize(20, 0);
         return e;
       }()},
      {"more bytes than the size", packed({97, 256, 257}, 0), 0, 4, B("aaaa")},
      {"cut inside a string", packed({97, 256, 257, 98}, 1), 1, 5, B("aaaaa")},
      {"size below the codes' output", packed({120}, 2), 2, 0, {}},
      {"size zero, blob empty", {}, 3, 100, {}},
      {"size 3", {0x78, 0, 0}, 0, 100, {}},
      {"only trailing bytes", {0, 0, 0, 0}, 0, 100, {}},
      // 3 codes make at most 1 + 2 + 3 bytes: the rest of a claimed 4 GiB
      // is not allocated.
      {"size beyond what codes make", packed({97, 98, 99}, 0), 0, 0xFFFFFFFFu, {'a', 'b', 'c', 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decompress(c.blob, c.level, c.size), c.expected);
  }
}

TEST(DictionaryCodec, ClaimedSizeIsBoundedByTheCodes) {
  // A 28-byte packet's 20-byte blob holds 8 codes at 15 bits: at most 36 bytes.
  Bytes blob = RandomBytes(20, 9);
  EXPECT_EQ(Decompress(blob, 3, 0xFFFFFFFFu).size(), 36u);
  EXPECT_EQ(CDictionaryCodec::MaxDecodedBytes(8, 32512), 36u);
  // Full blocks add n(n+1)/2 each.
  EXPECT_EQ(CDictionaryCodec::MaxDecodedBytes(3840 * 2 + 2, 3840), 2u * (3840u * 3841u / 2) + 3u);
}

// Codes that each name the string being defined (one byte, then 256, 257,
// ...) make every string one byte longer than the last: one level-3 block
// of them decodes to 528 MB.
std::vector<std::uint32_t> ExpandingCodes(std::size_t blocks, int level) {
  const auto& p = CDictionaryCodec::kLevelParams[level];
  std::vector<std::uint32_t> codes;
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::uint32_t i = 0; i < p.codesPerBlock; ++i) codes.push_back(i == 0 ? 'a' : 255 + i);
  return codes;
}

TEST(DictionaryCodec, OutputLimitStopsTheDecoderAtTheLimit) {
  const Bytes expanding = PackCodes(ExpandingCodes(2, 3), 3);
  const Bytes abc = PackCodes({97, 98, 99}, 0);
  struct Case {
    const char* name;
    const Bytes& blob;
    int level;
    std::uint32_t size;
    std::uint32_t limit;
    Bytes expected;
    bool capped;
  } cases[] = {
      // 2 blocks could make 1 GB of 'a'; the output stops at the limit.
      {"expanding codes, claimed 4 GiB", expanding, 3, 0xFFFFFFFFu, 1u << 20, Bytes(1u << 20, 'a'), true},
      {"claimed size above the limit", abc, 0, 5, 4, Bytes{'a', 'b', 'c', 0}, true},
      {"claimed size equal to the limit", abc, 0, 4, 4, Bytes{'a', 'b', 'c', 0}, false},
      // What the codes can make (6 bytes) is below the limit: a lying size
      // alone does not count as capped.
      {"lying size, short codes", abc, 0, 0xFFFFFFFFu, 100, Bytes{'a', 'b', 'c', 0, 0, 0}, false},
      {"no limit set", abc, 0, 3, 0xFFFFFFFFu, B("abc"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CDictionaryCodec codec;
    codec.SetOutputLimit(c.limit);
    EXPECT_TRUE(Decompress(c.blob, c.level, c.size, &codec) == c.expected);
    EXPECT_EQ(codec.OutputCapped(), c.capped);
  }
  // The flag belongs to the last call only.
  CDictionaryCodec codec;
  codec.SetOutputLimit(4);
  Decompress(abc, 0, 5, &codec);
  ASSERT_TRUE(codec.OutputCapped());
  Decompress(abc, 0, 3, &codec);
  EXPECT_FALSE(codec.OutputCapped());
}

TEST(DictionaryCodec, DecompressToleratesMissingDescriptors) {
  CDictionaryCodec codec;
  EXPECT_EQ(codec.Decompress(nullptr, nullptr), 1);
  CodecBuffer out{reinterpret_cast<std::uint8_t*>(1), 9};
  EXPECT_EQ(codec.Decompress(nullptr, &out), 1);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(out.length, 0u);
  CodecBlob noData{nullptr, 0, 100, 50};
  EXPECT_EQ(codec.Decompress(&noData, &out), 1);
  EXPECT_EQ(out.length, 0u);
  codec.Free(out.data);
}

// --- Compressed packets ------------------------------------------------------

TEST(CompressedPacket, BuildsTheWireFormAndUnwrapsIt) {
  using namespace relaycomms::codec;
  const Bytes packet = BuildCompressedPacket(17, "abc", 3);
  const Bytes expected = {0x11, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x61, 0x00, 0x31, 0xC0, 0x18, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(packet, expected);

  const std::uint8_t* payload = packet.data() + 8;
  const auto length = static_cast<std::uint32_t>(packet.size() - 8);
  ASSERT_TRUE(IsCompressedPayload(payload, length));
  CodecBlob blob = CompressedPayloadBlob(payload, length);
  EXPECT_EQ(blob.level, 3);
  EXPECT_EQ(blob.size, 12u);
  EXPECT_EQ(blob.uncompressedSize, 4u);
  CDictionaryCodec codec;
  CodecBuffer text{};
  codec.Decompress(&blob, &text);
  EXPECT_EQ(Bytes(text.data, text.data + text.length), Bytes({'a', 'b', 'c', 0}));
  codec.Free(text.data);

  const Bytes xml = XmlMessages(200000);
  const Bytes big = BuildCompressedPacket(99, xml.data(), xml.size());
  const auto bigLength = static_cast<std::uint32_t>(big.size() - 8);
  ASSERT_TRUE(IsCompressedPayload(big.data() + 8, bigLength));
  blob = CompressedPayloadBlob(big.data() + 8, bigLength);
  codec.Decompress(&blob, &text);
  Bytes withZero = xml;
  withZero.push_back(0);
  EXPECT_EQ(Bytes(text.data, text.data + text.length), withZero);
  codec.Free(text.data);

  // Text payloads are never taken for compressed, nor short ones with the mark.
  const Bytes plain = B("<X/>");
  EXPECT_FALSE(IsCompressedPayload(plain.data(), 4));
  const std::uint8_t shortMarked[8] = {1, 2, 3, 4, 5, 6, 0x01, 0};
  EXPECT_FALSE(IsCompressedPayload(shortMarked, 8));
}

}  // namespace
