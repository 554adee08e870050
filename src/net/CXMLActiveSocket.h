// The packet socket: frames XML messages on the TLS stream (u32 id, u32
// payload length, payload; little-endian) and hands every received message,
// parsed, to its subclass on the notification thread.
//
// Disconnect (owner's thread) and the receive processing (notification
// thread) share the receive buffer; a lock of the socket serialises them.
// Neither holds it while the streams are released, since that release waits
// for a running notification.
#pragma once

#include <atomic>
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
  // The subclass has room again after refusing a message: the refused
  // packet (still at the head of the receive buffer) is offered again, then
  // reading goes on. Any thread.
  void ResumeReceive() { RequestRead(); }
  void SendXML(std::uint32_t id, IXMLParser* message, bool withRootTag);
  void SendText(std::uint32_t id, const char* text);

 protected:
  void SendNode(std::uint32_t id, IXMLNode* node, bool withRootTag);
  void SendPacket(const std::uint8_t* packet, std::uint32_t size);
  // The parser object for a complete packet, or null.
  CXMLParser* DecodePacket(const PacketView& packet);
  // Called by OnReceivedXML to keep the message where it is: the packet stays
  // at the head of the receive buffer, the socket reads nothing more from
  // the stream (so TCP flow control holds the server back) and offers the
  // packet again once ResumeReceive is called.
  void RefuseReceived() { m_bRefused = true; }
  // Asked before each packet is decoded: false holds it, as a refusal from
  // OnReceivedXML would, without parsing a packet that cannot be taken yet.
  virtual bool CanReceive() { return true; }
  // True once the owner has stopped this socket's reading for good: a close
  // reported then is passed on at once, whatever the buffer still holds.
  virtual bool ReceiveStopped() const { return false; }

 private:
  // Hands the buffered complete packets to the hook, in order; false when
  // the hook refused one or the connection was dropped.
  bool DeliverPackets();
  // The close the library reported reaches the subclass: no more sends.
  void FinishClose();

 protected:
  CPacketBuffer m_cReceiveBuffer;
  std::uint8_t m_abReceiveChunk[kReceiveChunk];
  CRITICAL_SECTION m_csReceiveBuffer;
  // Under m_csReceiveBuffer. Held: the head packet was refused and waits.
  // Close pending: the library reported the close while packets waited; it
  // is passed on once they are delivered.
  bool m_bRefused = false;
  bool m_bReceiveHeld = false;
  bool m_bClosePending = false;
  // Disconnects waiting for m_csReceiveBuffer. The lock is not fair: a
  // notification thread that keeps receiving under a flood takes it back
  // each time it lets go, and a host's Disconnect (or a destroy) could wait
  // for as long as the flood lasts. While one waits, OnReceive reads
  // nothing and lets the lock go.
  std::atomic<int> disconnectsWaiting_{0};
};
