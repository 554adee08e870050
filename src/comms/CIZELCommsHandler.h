// CIZELCommsHandler: the packet socket the comms object owns, one per
// connection attempt. Its notifications run on the socket notification thread
// and only queue: received messages into its own ring, the connect event into
// the owner's queues, failure and close as flags the pump consumes.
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

  // Closes the socket on the owner's thread. Once asked, the socket reads
  // nothing more: closing waits for the notification that is running, and
  // one that went on draining a flooding server would hold the close (and
  // the stop of the comms thread) for seconds.
  // Returns whether it closed the streams (it does only once the connection
  // stands). Called without the owner's m_csMessages: the close waits for a
  // running notification, which may be OnConnected waiting for that lock.
  bool DisconnectForOwner();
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
  std::atomic<std::uint8_t> m_bConnectFailed{0};
  std::atomic<std::uint8_t> m_bDisconnected{0};
  IXMLParser* m_pcReceived[kQueueSize] = {};
  DWORD m_dwReceivedIds[kQueueSize] = {};
  std::uint8_t m_bReceivedFull[kQueueSize] = {};
  CRITICAL_SECTION m_csReceive;
  std::int32_t m_nReceiveWrite = 0;
  std::int32_t m_nReceiveRead = 0;
};
