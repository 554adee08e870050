#include "net/CXMLActiveSocket.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "codec/CDictionaryCodec.h"
#include "codec/compressed_packet.h"
#include "net/message_return.h"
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
    bool closePending;
    {
      disconnectsWaiting_.fetch_add(1);
      CriticalSectionLock lock(&m_csReceiveBuffer);
      disconnectsWaiting_.fetch_sub(1);
      m_cReceiveBuffer.Reset();
      m_bReceiveHeld = false;
      closePending = m_bClosePending;
      m_bClosePending = false;
    }
    if (m_bConnected == 1) Close();
    // The library has reported this close already and reports nothing
    // during the release: the subclass hears of it here.
    if (closePending) FinishClose();
  } catch (...) {
  }
}

void CXMLActiveSocket::FinishClose() {
  m_bConnected = 0;
  OnDisconnected();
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
    bool defer;
    {
      CriticalSectionLock lock(&m_csReceiveBuffer);
      // Packets that arrived before the close still wait for room in the
      // subclass: the close must not overtake them.
      defer = m_bReceiveHeld && !ReceiveStopped();
      if (defer) m_bClosePending = true;
    }
    if (!defer) FinishClose();
  } catch (...) {
  }
}

namespace {

// The document of a payload's text, or null. The text ends at its first
// byte 0, which must lie within `length`. A text in a block that the codec
// expanded (`block`, from `codec`) is the parser's from here on, whatever the
// parse gives (or throws), and goes back to the codec when it gets no
// further. It is parsed where the codec put it: copying it into a packet of
// its own would only double the memory a large message takes.
CXMLParser* ParsePayload(const char* text, std::uint32_t length, std::uint8_t* block, CDictionaryCodec* codec) {
  const void* nul = text && length > 0 ? std::memchr(text, 0, length) : nullptr;
  CXMLParser* message = nullptr;
  try {
    if (nul) message = NewMessage();
  } catch (...) {
    if (block) codec->Free(block);
    throw;
  }
  if (!message) {
    if (block) codec->Free(block);
    return nullptr;
  }
  const std::size_t textLength = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
  bool parsed;
  try {
    parsed = block ? message->AdoptFragment(block, 0, textLength, "X")
                   : message->CreateFromFragment(text, textLength, "X");
  } catch (...) {
    DestroyMessage(message);
    throw;
  }
  if (!parsed) {
    DestroyMessage(message);
    return nullptr;
  }
  return message;
}

}  // namespace

CXMLParser* CXMLActiveSocket::DecodePacket(const PacketView& packet) {
  const char* text = reinterpret_cast<const char*>(packet.payload);
  if (!relaycomms::codec::IsCompressedPayload(packet.payload, packet.length))
    return ParsePayload(text, packet.length, nullptr, nullptr);
  // A codec for this packet only.
  CDictionaryCodec codec;
  CodecBuffer expanded{};
  // A decoded payload is held to the same bound as a plain one: a few
  // hundred KB of codes can otherwise expand to gigabytes.
  codec.SetOutputLimit(net::kMaxPayload);
  CodecBlob blob = relaycomms::codec::CompressedPayloadBlob(packet.payload, packet.length);
  codec.Decompress(&blob, &expanded);
  if (codec.OutputCapped()) {
    codec.Free(expanded.data);
    LogPrintf("CXMLActiveSocket: compressed payload of message %u expands past %u bytes\n",
              static_cast<unsigned>(packet.id), static_cast<unsigned>(net::kMaxPayload));
    return nullptr;
  }
  // A payload whose text has no terminating 0 within its size cannot be
  // handed to the parser: corrupt, compressed or not.
  return ParsePayload(reinterpret_cast<const char*>(expanded.data), expanded.length, expanded.data, &codec);
}

bool CXMLActiveSocket::DeliverPackets() {
  PacketView packet;
  bool corrupt = false;
  bool have = m_cReceiveBuffer.PeekPacket(&packet, &corrupt);
  for (;;) {
    if (corrupt) {
      Disconnect();
      return false;
    }
    if (!have) return true;
    if (!CanReceive()) {
      m_bReceiveHeld = true;
      return false;
    }
    CXMLParser* message = DecodePacket(packet);
    if (!message) {
      Disconnect();
      return false;
    }
    m_bRefused = false;
    try {
      OnReceivedXML(packet.id, message);
    } catch (...) {
      // "Recieved" is spelled so on purpose: log readers match this line as it is.
      LogPrintf("GP in OnRecievedXML!\n");
      DestroyMessage(message);
      // The packet stays at the head and is delivered again first.
      throw;
    }
    DestroyMessage(message);  // null when the hook kept it
    if (m_bRefused) {
      m_bRefused = false;
      m_bReceiveHeld = true;
      return false;
    }
    m_bReceiveHeld = false;
    have = m_cReceiveBuffer.NextPacket(&packet, &corrupt);
  }
}

void CXMLActiveSocket::OnReceive(std::uint32_t) {
  // The disconnect drops what is buffered and closes: nothing read now
  // would be delivered, and the stream asks again if the connection stays.
  if (disconnectsWaiting_.load() != 0) return;
  CriticalSectionLock lock(&m_csReceiveBuffer);
  try {
    // What a refusing hook left in the buffer goes first; while it waits
    // nothing more is read, so the buffer stays within one chunk and a
    // packet.
    if (!DeliverPackets()) return;
    for (;;) {
      // Straight into the buffer where it has the room (or a large packet
      // needs it anyway), so that the bytes are not copied once more. The
      // lock keeps a Disconnect from freeing it meanwhile, and the library
      // raises no notification from inside a read.
      std::uint8_t* space = m_cReceiveBuffer.ReadSpace(kReceiveChunk);
      std::int32_t n = Receive(space ? space : m_abReceiveChunk, kReceiveChunk);
      if (n < 0) break;
      if (space) {
        m_cReceiveBuffer.Commit(static_cast<std::uint32_t>(n));
      } else if (!m_cReceiveBuffer.Append(m_abReceiveChunk, static_cast<std::uint32_t>(n))) {
        Disconnect();
        return;
      }
      if (!DeliverPackets()) return;
      // Once the close is reported the library calls no more: what is left
      // above the stream is read here, to its end.
      if (!m_bClosePending || n == 0) break;
    }
    if (m_bClosePending) {
      m_bClosePending = false;
      FinishClose();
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
