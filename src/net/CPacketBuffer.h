// The receive buffer of the packet socket: bytes that arrived and were not
// consumed yet, cut into packets (u32 id, u32 payload length, payload; all
// little-endian).
//
// Taking a packet only moves the head past it: a read of a few hundred small
// packets would otherwise move the rest of the block once for each of them.
// What is left is moved to the front when an Append needs the room behind it,
// so the block still grows only when what it holds does not fit.
#pragma once

#include <cstdint>

struct PacketView {
  std::uint32_t id;
  std::uint32_t length;         // payload bytes
  const std::uint8_t* payload;  // inside the buffer until the next Append or Reset
};

class CPacketBuffer {
 public:
  static constexpr std::uint32_t kHeaderSize = 8;

  CPacketBuffer() = default;
  ~CPacketBuffer() { Reset(); }
  CPacketBuffer(const CPacketBuffer&) = delete;
  CPacketBuffer& operator=(const CPacketBuffer&) = delete;

  // Grows to exactly what is needed; false (nothing changed) without memory.
  bool Append(const std::uint8_t* bytes, std::uint32_t count);
  // Room for a read of up to `count` bytes straight behind the held ones,
  // then Commit with what the read gave. Null where an Append of `count`
  // bytes would be needed instead: the block grows here only for an
  // incomplete head packet that still lacks `count` bytes or more, and then
  // to exactly what that read would make an Append grow it to.
  std::uint8_t* ReadSpace(std::uint32_t count);
  void Commit(std::uint32_t count) { m_dwUsed += count; }
  // The head packet when it is complete. `corrupt` is set when the head
  // packet can never be valid.
  bool PeekPacket(PacketView* packet, bool* corrupt) const;
  // Drops the head packet (when complete) and peeks at the next.
  bool NextPacket(PacketView* packet, bool* corrupt);
  void Reset();

  std::uint32_t Used() const { return m_dwUsed; }
  std::uint32_t Capacity() const { return m_dwCapacity; }

 private:
  // Moves the held bytes to the front of the block.
  void Compact();

  std::uint8_t* m_pbData = nullptr;
  std::uint32_t m_dwCapacity = 0;
  std::uint32_t m_dwUsed = 0;  // from m_pbData + head_
  std::uint32_t head_ = 0;     // consumed bytes at the front of the block
};
