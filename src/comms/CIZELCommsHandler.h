// CIZELCommsHandler: the packet socket the comms object owns, one per
// connection attempt. Its notifications run on the socket notification thread
// and only queue: received messages into its own ring, connection events as
// flags the pump consumes, followed by a wake-up of the pump (for messages,
// one per read).
//
// Nothing is overwritten: a message that finds the ring full is refused and
// stays in the socket, which then reads nothing more until the pump has made
// room and resumes it (TCP flow control holds the server back meanwhile).
#pragma once

#include <atomic>
#include <cstdint>

#include "net/CXMLActiveSocket.h"
#include "platform/sync.h"
#include "platform/win32.h"
#include "relaycomms/relay.h"

class CIRelayObject;
class IXMLParser;
class CXMLParser;

class CIZELCommsHandler : public CXMLActiveSocket {
 public:
  explicit CIZELCommsHandler(CIRelayObject* owner);
  ~CIZELCommsHandler() override;

  void OnReceive(std::uint32_t error) override;
  void OnReceivedXML(std::uint32_t id, CXMLParser*& message) override;
  bool CanReceive() override;

  // Closes the socket on the owner's thread, established or not: a
  // connection still in its handshake must not come up after the host asked
  // to disconnect. Once asked, the socket reads nothing more: closing waits
  // for the notification that is running, and one that went on draining a
  // flooding server would hold the close (and the stop of the comms thread)
  // for seconds. Called without the owner's m_csMessages.
  void DisconnectForOwner();
  void PrepareForDestruction();
  void OnConnected() override;
  void OnConnectFailed() override;
  void OnDisconnected() override;

  CIRelayObject* m_pcOwner;
  std::atomic<std::uint8_t> m_bClosing{0};
  // Set under the owner's m_csMessages before the pump closes this socket
  // outside that lock: sends skip the socket, so none overlaps the close.
  std::atomic<std::uint8_t> m_bSendsStopped{0};
  DWORD m_nReceived = 0;
  // Raised on the notification thread (or by the pump's time-out), consumed
  // by the pump, which queues the events in the order they happened.
  std::atomic<std::uint8_t> m_bConnectedEvent{0};
  std::atomic<std::uint8_t> m_bConnectFailed{0};
  std::atomic<std::uint8_t> m_bDisconnected{0};
  IXMLParser* m_pcReceived[kQueueSize] = {};
  DWORD m_dwReceivedIds[kQueueSize] = {};
  // Set by the notification thread, cleared by the pump; the count below
  // publishes them.
  std::atomic<std::uint8_t> m_bReceivedFull[kQueueSize] = {};
  CRITICAL_SECTION m_csReceive;
  std::int32_t m_nReceiveWrite = 0;
  std::int32_t m_nReceiveRead = 0;
  // Under m_csReceive: a message was refused for want of room, and the
  // socket waits for ResumeReceive.
  bool m_bReadPaused = false;
  // Messages in the ring: raised by the notification thread after it wrote
  // a slot, lowered by the pump (under m_csReceive) after it emptied some.
  std::atomic<std::int32_t> m_nWaiting{0};
  // Socket thread only: messages were queued since the pump was last woken.
  bool m_bWakeOwed = false;
  static constexpr std::int32_t kWakeBatch = 32;

  // The pump's own record of what it has queued for this socket (comms
  // thread only): the connect event, the final event (disconnect or connect
  // failure), and whether the pump closed the socket itself.
  bool m_bConnectReported = false;
  bool m_bEndReported = false;
  bool m_bClosedByOwner = false;

 protected:
  bool ReceiveStopped() const override { return m_bClosing != 0; }
};
