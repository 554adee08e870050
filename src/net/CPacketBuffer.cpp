#include "net/CPacketBuffer.h"

#include <cstdlib>
#include <cstring>

#include "net/wire.h"

bool CPacketBuffer::Append(const std::uint8_t* bytes, std::uint32_t count) {
  if (count == 0) return true;
  std::uint64_t needed = std::uint64_t{m_dwUsed} + count;
  if (needed > UINT32_MAX) return false;
  if (needed > m_dwCapacity) {
    void* grown = std::realloc(m_pbData, static_cast<std::size_t>(needed));
    if (!grown) return false;
    m_pbData = static_cast<std::uint8_t*>(grown);
    m_dwCapacity = static_cast<std::uint32_t>(needed);
  }
  std::memcpy(m_pbData + m_dwUsed, bytes, count);
  m_dwUsed = static_cast<std::uint32_t>(needed);
  return true;
}

bool CPacketBuffer::PeekPacket(PacketView* packet, bool* corrupt) const {
  *corrupt = false;
  if (!m_pbData || m_dwUsed <= kHeaderSize) return false;
  std::uint32_t length = net::GetLe32(m_pbData + 4);
  // A length of 0 has no last byte to be the terminating 0, and no
  // message is larger than kMaxPayload: neither can ever become valid.
  if (length == 0 || length > net::kMaxPayload) {
    *corrupt = true;
    return false;
  }
  if (m_dwUsed < std::uint64_t{kHeaderSize} + length) return false;
  if (m_pbData[kHeaderSize + length - 1] != 0) {
    *corrupt = true;
    return false;
  }
  packet->id = net::GetLe32(m_pbData);
  packet->length = length;
  packet->payload = m_pbData + kHeaderSize;
  return true;
}

bool CPacketBuffer::NextPacket(PacketView* packet, bool* corrupt) {
  PacketView head;
  bool headCorrupt;
  if (PeekPacket(&head, &headCorrupt)) {
    std::uint32_t size = kHeaderSize + head.length;
    std::memmove(m_pbData, m_pbData + size, m_dwUsed - size);
    m_dwUsed -= size;
  }
  return PeekPacket(packet, corrupt);
}

void CPacketBuffer::Reset() {
  std::free(m_pbData);
  m_pbData = nullptr;
  m_dwCapacity = 0;
  m_dwUsed = 0;
}
