#include "net/CPacketBuffer.h"

#include <cstdlib>
#include <cstring>

#include "net/wire.h"

void CPacketBuffer::Compact() {
  if (m_dwUsed > 0) std::memmove(m_pbData, m_pbData + head_, m_dwUsed);
  head_ = 0;
}

std::uint8_t* CPacketBuffer::ReadSpace(std::uint32_t count) {
  if (std::uint64_t{head_} + m_dwUsed + count <= m_dwCapacity) return m_pbData + head_ + m_dwUsed;
  if (std::uint64_t{m_dwUsed} + count <= m_dwCapacity) {
    Compact();
    return m_pbData + m_dwUsed;
  }
  if (m_dwUsed < kHeaderSize) return nullptr;
  std::uint32_t length = net::GetLe32(m_pbData + head_ + 4);
  if (length == 0 || length > net::kMaxPayload) return nullptr;
  if (std::uint64_t{kHeaderSize} + length < std::uint64_t{m_dwUsed} + count) return nullptr;
  Compact();
  void* grown = std::realloc(m_pbData, std::size_t{m_dwUsed} + count);
  if (!grown) return nullptr;
  m_pbData = static_cast<std::uint8_t*>(grown);
  m_dwCapacity = m_dwUsed + count;
  return m_pbData + m_dwUsed;
}

bool CPacketBuffer::Append(const std::uint8_t* bytes, std::uint32_t count) {
  if (count == 0) return true;
  std::uint64_t needed = std::uint64_t{m_dwUsed} + count;
  if (needed > UINT32_MAX) return false;
  if (head_ + needed > m_dwCapacity) {
    // Only the bytes still held move, and only when the room behind them is
    // short; a failed growth below leaves them moved, which nobody can see.
    Compact();
  }
  if (needed > m_dwCapacity) {
    void* grown = std::realloc(m_pbData, static_cast<std::size_t>(needed));
    if (!grown) return false;
    m_pbData = static_cast<std::uint8_t*>(grown);
    m_dwCapacity = static_cast<std::uint32_t>(needed);
  }
  std::memcpy(m_pbData + head_ + m_dwUsed, bytes, count);
  m_dwUsed = static_cast<std::uint32_t>(needed);
  return true;
}

bool CPacketBuffer::PeekPacket(PacketView* packet, bool* corrupt) const {
  *corrupt = false;
  if (!m_pbData || m_dwUsed <= kHeaderSize) return false;
  const std::uint8_t* head = m_pbData + head_;
  std::uint32_t length = net::GetLe32(head + 4);
  // A length of 0 has no last byte to be the terminating 0, and no
  // message is larger than kMaxPayload: neither can ever become valid.
  if (length == 0 || length > net::kMaxPayload) {
    *corrupt = true;
    return false;
  }
  if (m_dwUsed < std::uint64_t{kHeaderSize} + length) return false;
  if (head[kHeaderSize + length - 1] != 0) {
    *corrupt = true;
    return false;
  }
  packet->id = net::GetLe32(head);
  packet->length = length;
  packet->payload = head + kHeaderSize;
  return true;
}

bool CPacketBuffer::NextPacket(PacketView* packet, bool* corrupt) {
  PacketView head;
  bool headCorrupt;
  if (PeekPacket(&head, &headCorrupt)) {
    std::uint32_t size = kHeaderSize + head.length;
    m_dwUsed -= size;
    // An emptied buffer starts again at the front, which costs nothing.
    head_ = m_dwUsed == 0 ? 0 : head_ + size;
  }
  return PeekPacket(packet, corrupt);
}

void CPacketBuffer::Reset() {
  std::free(m_pbData);
  m_pbData = nullptr;
  m_dwCapacity = 0;
  m_dwUsed = 0;
  head_ = 0;
}
