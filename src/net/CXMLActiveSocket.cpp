#include "net/CXMLActiveSocket.h"

#include <cstdlib>
#include <cstring>

#include "codec/CDictionaryCodec.h"
#include "codec/compressed_packet.h"
#include "module/log.h"
#include "net/wire.h"
#include "relaycomms/xml.h"
#include "xml/CXMLParser.h"

namespace {

constexpr char kPacketMemoryError[] = "Out of memory while attempting to allocate packet memory.";

}  // namespace

CXMLActiveSocket::CXMLActiveSocket() {
  InitializeCriticalSection(&m_csReceiveBuffer);
  Create();  // a failure shows as a connection that never comes
}

CXMLActiveSocket::~CXMLActiveSocket() {
  Disconnect();
  // The streams go before the members: a notification still running on the
  // library's thread may be about to use them.
  ReleaseStreams();
  DeleteCriticalSection(&m_csReceiveBuffer);
}

void CXMLActiveSocket::OnConnected() {}
void CXMLActiveSocket::OnConnectFailed() {}
void CXMLActiveSocket::OnDisconnected() {}

void CXMLActiveSocket::Disconnect() {
  try {
    LogPrintf("CXMLActiveSocket::Disconnect\n");
    {
      CriticalSectionLock lock(&m_csReceiveBuffer);
      m_cReceiveBuffer.Reset();
    }
    if (m_bConnected == 1) Close();
  } catch (...) {
  }
}

void CXMLActiveSocket::OnConnect(std::uint32_t error) {
  try {
    if (error == 0)
      OnConnected();
    else
      OnConnectFailed();
  } catch (...) {
  }
}

void CXMLActiveSocket::OnClose(std::uint32_t) {
  try {
    OnDisconnected();
  } catch (...) {
  }
}

CXMLParser* CXMLActiveSocket::DecodePacket(const PacketView& packet) {
  const std::uint8_t* payload = packet.payload;
  std::uint32_t length = packet.length;
  std::uint8_t* expanded = nullptr;
  if (relaycomms::codec::IsCompressedPayload(payload, length)) {
    CDictionaryCodec codec;
    CodecBlob blob = relaycomms::codec::CompressedPayloadBlob(payload, length);
    CodecBuffer text{};
    codec.Decompress(&blob, &text);
    // A payload whose text has no terminating 0 within its size cannot be
    // handed to the parser: it is as corrupt as an uncompressed one would be.
    bool terminated = text.data && text.length > 0 && std::memchr(text.data, 0, text.length);
    if (terminated) {
      expanded = static_cast<std::uint8_t*>(std::malloc(CPacketBuffer::kHeaderSize + text.length));
      if (expanded) {
        net::PutLe32(expanded, packet.id);
        net::PutLe32(expanded + 4, text.length);
        std::memcpy(expanded + CPacketBuffer::kHeaderSize, text.data, text.length);
        payload = expanded + CPacketBuffer::kHeaderSize;
        length = text.length;
      }
    }
    codec.Free(text.data);
    if (!terminated) return nullptr;
  }
  CXMLParser* message = new CXMLParser();
  bool parsed = false;
  // The parser is told the text's length, and takes an expanded packet over
  // instead of copying it again.
  if (const void* nul = std::memchr(payload, 0, length)) {
    std::size_t textLength = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - payload);
    if (expanded) {
      parsed = message->AdoptFragment(expanded, CPacketBuffer::kHeaderSize, textLength, "X");
      expanded = nullptr;
    } else {
      parsed = message->CreateFromFragment(reinterpret_cast<const char*>(payload), textLength, "X");
    }
  }
  std::free(expanded);
  if (!parsed) {
    delete message;
    return nullptr;
  }
  return message;
}

void CXMLActiveSocket::OnReceive(std::uint32_t) {
  CriticalSectionLock lock(&m_csReceiveBuffer);
  try {
    std::int32_t n = Receive(m_abReceiveChunk, kReceiveChunk);
    if (n < 0) return;
    if (!m_cReceiveBuffer.Append(m_abReceiveChunk, static_cast<std::uint32_t>(n))) {
      Disconnect();
      return;
    }
    PacketView packet;
    bool corrupt = false;
    bool have = m_cReceiveBuffer.PeekPacket(&packet, &corrupt);
    if (corrupt) {
      Disconnect();
      return;
    }
    while (have) {
      CXMLParser* message = DecodePacket(packet);
      if (!message) {
        Disconnect();
        return;
      }
      try {
        OnReceivedXML(packet.id, message);
      } catch (...) {
        LogPrintf("GP in OnRecievedXML!\n");
        delete message;
        // The packet stays at the head and is delivered again first.
        throw;
      }
      delete message;  // null when the hook kept it
      have = m_cReceiveBuffer.NextPacket(&packet, &corrupt);
      if (corrupt) {
        Disconnect();
        return;
      }
    }
  } catch (...) {
    LogPrintf("GP in CXMLActiveSocket::OnReceive\n");
  }
}

void CXMLActiveSocket::SendPacket(const std::uint8_t* packet, std::uint32_t size) {
  try {
    // One Write takes the whole packet; one that cannot be sent now (not
    // connected yet) is dropped.
    Send(packet, size);
  } catch (...) {
    Disconnect();
  }
}

void CXMLActiveSocket::SendText(std::uint32_t id, const char* text) {
  std::uint8_t* packet = nullptr;
  try {
    std::size_t n = std::strlen(text);
    if (n > UINT32_MAX - CPacketBuffer::kHeaderSize - 1) throw kPacketMemoryError;
    std::uint32_t size = static_cast<std::uint32_t>(CPacketBuffer::kHeaderSize + n + 1);
    packet = static_cast<std::uint8_t*>(std::malloc(size));
    if (!packet) throw kPacketMemoryError;
    net::PutLe32(packet, id);
    net::PutLe32(packet + 4, static_cast<std::uint32_t>(n + 1));
    std::memcpy(packet + CPacketBuffer::kHeaderSize, text, n + 1);
    SendPacket(packet, size);
  } catch (...) {
    Disconnect();
  }
  std::free(packet);
}

void CXMLActiveSocket::SendNode(std::uint32_t id, IXMLNode* node, bool withRootTag) {
  char* buffer = nullptr;
  try {
    buffer = static_cast<char*>(node->AllocateMemory(512));
    if (!buffer) throw kPacketMemoryError;
    std::uint32_t capacity = 512;
    std::uint32_t length = CPacketBuffer::kHeaderSize;  // the text starts behind the header
    node->GetRawXML(buffer, capacity, length, 0, withRootTag ? 1 : 0, 1, 0, nullptr);
    auto* packet = reinterpret_cast<std::uint8_t*>(buffer);
    net::PutLe32(packet, id);
    net::PutLe32(packet + 4, length - CPacketBuffer::kHeaderSize);
    SendPacket(packet, length);
  } catch (...) {
    Disconnect();
  }
  if (buffer) node->FreeMemory(buffer);
}

void CXMLActiveSocket::SendXML(std::uint32_t id, IXMLParser* message, bool withRootTag) {
  if (!message || message->IsEmpty()) return;
  if (IXMLNode* root = message->GetRootNode()) SendNode(id, root, withRootTag);
}
