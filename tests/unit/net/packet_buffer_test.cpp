#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/CPacketBuffer.h"

namespace {

std::vector<std::uint8_t> Packet(std::uint32_t id, const std::string& payload) {
  std::vector<std::uint8_t> p;
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

std::string Text(const PacketView& v) { return std::string(reinterpret_cast<const char*>(v.payload), v.length); }

TEST(PacketBuffer, CutsConsecutivePacketsInOrder) {
  CPacketBuffer b;
  auto a = Packet(17, std::string("abc\0", 4));
  auto c = Packet(0xFFFFFFFFu, std::string("<x/>\0", 5));
  ASSERT_TRUE(b.Append(a.data(), static_cast<std::uint32_t>(a.size())));
  ASSERT_TRUE(b.Append(c.data(), static_cast<std::uint32_t>(c.size())));
  EXPECT_EQ(b.Capacity(), a.size() + c.size());  // exactly what is needed
  PacketView v;
  bool corrupt;
  ASSERT_TRUE(b.PeekPacket(&v, &corrupt));
  EXPECT_EQ(v.id, 17u);
  EXPECT_EQ(Text(v), std::string("abc\0", 4));
  ASSERT_TRUE(b.PeekPacket(&v, &corrupt));  // peeking does not consume
  EXPECT_EQ(v.id, 17u);
  ASSERT_TRUE(b.NextPacket(&v, &corrupt));
  EXPECT_EQ(v.id, 0xFFFFFFFFu);
  EXPECT_EQ(Text(v), std::string("<x/>\0", 5));
  EXPECT_FALSE(b.NextPacket(&v, &corrupt));
  EXPECT_FALSE(corrupt);
  EXPECT_EQ(b.Used(), 0u);
  EXPECT_EQ(b.Capacity(), a.size() + c.size());  // not shrunk while in use
  b.Reset();
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_FALSE(b.PeekPacket(&v, &corrupt));
}

// The room of packets already taken is used again before the block grows,
// and what was left of a packet that straddles reads stays intact.
TEST(PacketBuffer, TakenRoomIsReusedBeforeGrowing) {
  CPacketBuffer b;
  auto a = Packet(1, std::string("hello\0", 6));                  // 14 bytes
  auto c = Packet(2, std::string("<x y=\"1\"/>\0", 11));          // 19 bytes
  auto d = Packet(3, std::string("<long-element-name/>\0", 21));  // 29 bytes
  PacketView v;
  bool corrupt;
  ASSERT_TRUE(b.Append(a.data(), static_cast<std::uint32_t>(a.size())));
  ASSERT_TRUE(b.Append(c.data(), 5));
  ASSERT_EQ(b.Capacity(), 19u);
  ASSERT_TRUE(b.PeekPacket(&v, &corrupt));
  EXPECT_FALSE(b.NextPacket(&v, &corrupt));
  EXPECT_FALSE(corrupt);
  EXPECT_EQ(b.Used(), 5u);
  // The rest of c fits once the 14 bytes of a are given back.
  ASSERT_TRUE(b.Append(c.data() + 5, static_cast<std::uint32_t>(c.size() - 5)));
  EXPECT_EQ(b.Capacity(), 19u);
  ASSERT_TRUE(b.PeekPacket(&v, &corrupt));
  EXPECT_EQ(v.id, 2u);
  EXPECT_EQ(Text(v), std::string("<x y=\"1\"/>\0", 11));
  // Taken again with a piece of d behind it, then more of d than the block
  // holds: it grows to exactly what is held.
  ASSERT_TRUE(b.Append(d.data(), 3));
  EXPECT_EQ(b.Capacity(), 22u);
  EXPECT_FALSE(b.NextPacket(&v, &corrupt));
  ASSERT_TRUE(b.Append(d.data() + 3, 20));
  EXPECT_EQ(b.Capacity(), 23u);
  ASSERT_TRUE(b.Append(d.data() + 23, static_cast<std::uint32_t>(d.size() - 23)));
  EXPECT_EQ(b.Capacity(), d.size());
  ASSERT_TRUE(b.PeekPacket(&v, &corrupt));
  EXPECT_EQ(v.id, 3u);
  EXPECT_EQ(Text(v), std::string("<long-element-name/>\0", 21));
  EXPECT_FALSE(b.NextPacket(&v, &corrupt));
  EXPECT_EQ(b.Used(), 0u);
}

// A read goes straight into the block where the room is there, after moving
// the held bytes to the front if need be; the block grows for it only when
// the incomplete head packet needs at least that many bytes more.
TEST(PacketBuffer, ReadSpace) {
  const std::string text(40, 'a');
  const auto big = Packet(9, text + std::string(1, '\0'));  // 49 bytes
  const auto small = Packet(1, std::string("hi\0", 3));     // 11 bytes
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> appends;
    int taken;  // packets taken before the read
    bool space;
    std::uint32_t capacity;  // afterwards
  } cases[] = {
      {"empty", {}, 0, false, 0},
      {"header not in yet", {{9, 0, 0, 0, 41, 0, 0}}, 0, false, 7},
      {"everything taken", {big, small}, 2, true, 60},
      {"room only at the front", {small, small, small, {1, 0, 0}}, 3, true, 36},
      {"big head lacking the whole read", {{big.begin(), big.begin() + 20}}, 0, true, 36},
      {"head lacking exactly the read", {{big.begin(), big.begin() + 33}}, 0, true, 49},
      {"head lacking less than the read", {{big.begin(), big.begin() + 34}}, 0, false, 34},
      {"corrupt length", {{9, 0, 0, 0, 0, 0, 0, 0, 'x'}}, 0, false, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CPacketBuffer b;
    for (const auto& a : c.appends) ASSERT_TRUE(b.Append(a.data(), static_cast<std::uint32_t>(a.size())));
    PacketView v;
    bool corrupt;
    for (int i = 0; i < c.taken; ++i) b.NextPacket(&v, &corrupt);
    const std::uint32_t held = b.Used();
    std::uint8_t* space = b.ReadSpace(16);
    EXPECT_EQ(space != nullptr, c.space);
    EXPECT_EQ(b.Capacity(), c.capacity);
    EXPECT_EQ(b.Used(), held);
  }
}

// Reads into the space, and the appends where there is none, complete the
// packet that was held, intact.
TEST(PacketBuffer, ReadsIntoTheSpaceCompleteTheHeldPacket) {
  const auto a = Packet(1, std::string("hi\0", 3));
  const auto big = Packet(9, std::string(40, 'a') + std::string(1, '\0'));
  std::vector<std::uint8_t> stream = a;
  stream.insert(stream.end(), big.begin(), big.end());
  CPacketBuffer b;
  ASSERT_TRUE(b.Append(stream.data(), 20));  // a and 9 bytes of big
  PacketView v;
  bool corrupt;
  ASSERT_TRUE(b.PeekPacket(&v, &corrupt));
  EXPECT_FALSE(b.NextPacket(&v, &corrupt));
  int direct = 0;
  for (std::size_t at = 20; at < stream.size();) {
    const std::size_t n = std::min<std::size_t>(16, stream.size() - at);
    if (std::uint8_t* space = b.ReadSpace(16)) {
      std::copy(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n), space);
      b.Commit(static_cast<std::uint32_t>(n));
      ++direct;
    } else {
      ASSERT_TRUE(b.Append(stream.data() + at, static_cast<std::uint32_t>(n)));
    }
    at += n;
  }
  EXPECT_EQ(direct, 2);
  ASSERT_TRUE(b.PeekPacket(&v, &corrupt));
  EXPECT_EQ(v.id, 9u);
  EXPECT_EQ(Text(v), std::string(40, 'a') + std::string(1, '\0'));
  EXPECT_EQ(b.Capacity(), big.size());
}

TEST(PacketBuffer, PacketIsCompleteOnlyWithItsLastByte) {
  auto p = Packet(5, std::string("hello\0", 6));
  for (std::size_t cut = 0; cut <= p.size(); ++cut) {
    SCOPED_TRACE(cut);
    CPacketBuffer b;
    PacketView v;
    bool corrupt = true;
    b.Append(p.data(), static_cast<std::uint32_t>(cut));
    EXPECT_EQ(b.PeekPacket(&v, &corrupt), cut == p.size());
    EXPECT_FALSE(corrupt);
    b.Append(p.data() + cut, static_cast<std::uint32_t>(p.size() - cut));
    ASSERT_TRUE(b.PeekPacket(&v, &corrupt));
    EXPECT_EQ(Text(v), std::string("hello\0", 6));
  }
}

TEST(PacketBuffer, CorruptHeads) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool corrupt;
  } cases[] = {
      // 8 bytes never make a packet, whatever the length says.
      {"header only, length 0", {1, 0, 0, 0, 0, 0, 0, 0}, false},
      {"header only, length 5", {1, 0, 0, 0, 5, 0, 0, 0}, false},
      {"last payload byte not 0", Packet(1, "abc"), true},
      {"declared length 0", {1, 0, 0, 0, 0, 0, 0, 0, 'x'}, true},
      {"declared length beyond any message", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0}, true},
      {"huge length, not yet complete", {1, 0, 0, 0, 0, 0, 0x10, 0, 'a'}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CPacketBuffer b;
    b.Append(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()));
    PacketView v;
    bool corrupt = false;
    EXPECT_FALSE(b.PeekPacket(&v, &corrupt));
    EXPECT_EQ(corrupt, c.corrupt);
  }
}

TEST(PacketBuffer, CorruptPacketAfterAGoodOne) {
  CPacketBuffer b;
  auto good = Packet(1, std::string("a\0", 2));
  auto bad = Packet(2, "zz");
  b.Append(good.data(), static_cast<std::uint32_t>(good.size()));
  b.Append(bad.data(), static_cast<std::uint32_t>(bad.size()));
  PacketView v;
  bool corrupt;
  ASSERT_TRUE(b.PeekPacket(&v, &corrupt));
  EXPECT_FALSE(b.NextPacket(&v, &corrupt));
  EXPECT_TRUE(corrupt);
}

}  // namespace
