// The packet socket: frames XML messages on the TLS stream (u32 id, u32
// payload length, payload; little-endian) and hands every received message,
// parsed, to its subclass on the notification thread.
//
// Disconnect (owner's thread) and the receive processing (notification
// thread) share the receive buffer; a lock of the socket serialises them.
// Neither holds it while the streams are released, since that release waits
// for a running notification.
#pragma once

#include <cstdint>

#include "net/CPacketBuffer.h"
#include "net/StreamSocket.h"
#include "platform/sync.h"

class CXMLParser;
class IXMLParser;
class IXMLNode;

class CXMLActiveSocket : public SSLSocket {
 public:
  static constexpr std::uint32_t kReceiveChunk = 32767;

  CXMLActiveSocket();
  ~CXMLActiveSocket() override;

  void OnReceive(std::uint32_t error) override;
  void OnConnect(std::uint32_t error) override;
  void OnClose(std::uint32_t error) override;

  // One call per received message, in order. The hook may keep the message
  // by setting the pointer to null; otherwise it is destroyed afterwards.
  virtual void OnReceivedXML(std::uint32_t id, CXMLParser*& message) = 0;
  virtual void OnConnected();
  virtual void OnConnectFailed();
  virtual void OnDisconnected();

  void Disconnect();
  void SendXML(std::uint32_t id, IXMLParser* message, bool withRootTag);
  void SendText(std::uint32_t id, const char* text);

 protected:
  void SendNode(std::uint32_t id, IXMLNode* node, bool withRootTag);
  void SendPacket(const std::uint8_t* packet, std::uint32_t size);
  // The parser object for a complete packet, or null.
  CXMLParser* DecodePacket(const PacketView& packet);

  CPacketBuffer m_cReceiveBuffer;
  std::uint8_t m_abReceiveChunk[kReceiveChunk];
  CRITICAL_SECTION m_csReceiveBuffer;
};
