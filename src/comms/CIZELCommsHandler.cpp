#include "comms/CIZELCommsHandler.h"

#include "base/log.h"
#include "comms/CIRelayObject.h"
#include "comms/message_entry.h"
#include "net/message_return.h"
#include "xml/CXMLParser.h"

CIZELCommsHandler::CIZELCommsHandler(CIRelayObject* owner) : m_pcOwner(owner) {
  InitializeCriticalSection(&m_csReceive);
}

CIZELCommsHandler::~CIZELCommsHandler() {
  m_bClosing = 1;
  // Close the streams first: once that returns the library delivers no more
  // notifications, so nothing can still be writing into the ring below.
  Close();
  for (auto*& m : m_pcReceived) {
    ReleaseMessage(m);
    m = nullptr;
  }
  DeleteCriticalSection(&m_csReceive);
}

void CIZELCommsHandler::OnReceive(std::uint32_t error) {
  if (m_bClosing) return;
  // What the comms object released comes back to this thread, whose block
  // cache and heap arena the parses below then take from.
  DestroyReturnedMessages();
  CXMLActiveSocket::OnReceive(error);
  // Messages of this read that no wake-up announced yet.
  if (m_bWakeOwed) {
    m_bWakeOwed = false;
    m_pcOwner->Wake();
  }
}

void CIZELCommsHandler::DisconnectForOwner() {
  m_bClosing = 1;
  Disconnect();
  // Disconnect closes only an established connection; one still connecting
  // or in its handshake is closed here, so that it cannot come up later.
  if (m_pcStream.load() != nullptr) Close();
}

void CIZELCommsHandler::PrepareForDestruction() { m_bClosing = 1; }

bool CIZELCommsHandler::CanReceive() {
  // Only this thread adds to the ring, and the pump frees slots before it
  // lowers the count: fewer than a ringful waiting means the slot at the
  // write index is free, without taking the lock the pump takes too.
  if (m_nWaiting.load(std::memory_order_acquire) < kQueueSize) return true;
  CriticalSectionLock lock(&m_csReceive);
  if (m_nWaiting.load(std::memory_order_acquire) < kQueueSize) return true;
  m_bReadPaused = true;  // under the lock the pump resumes it with
  return false;
}

void CIZELCommsHandler::OnReceivedXML(std::uint32_t id, CXMLParser*& message) {
  try {
    // Only this thread adds to the ring, and the pump empties slots before
    // it lowers the count: with less than a ringful waiting, the slot at the
    // write index is free and is written without the lock the pump takes
    // for every run. A full ring is looked at again under that lock, where
    // the pump lowers the count and resumes a paused socket.
    if (m_nWaiting.load(std::memory_order_acquire) >= kQueueSize) {
      bool full;
      {
        CriticalSectionLock lock(&m_csReceive);
        full = m_nWaiting.load(std::memory_order_acquire) >= kQueueSize;
        // Full: the message stays in the socket, which stops reading until
        // the pump has taken some over (and resumes it under this lock, so
        // the resume cannot be missed).
        if (full) m_bReadPaused = true;
      }
      if (full) {
        RefuseReceived();
        return;
      }
    }
    const std::int32_t w = m_nReceiveWrite;
    IXMLParser* old = m_pcReceived[w];
    m_pcReceived[w] = nullptr;
    ReleaseMessage(old);
    // The socket parsed this message for us and nobody else holds it: the
    // ring takes it over instead of a copy.
    m_pcReceived[w] = message;
    message = nullptr;
    m_dwReceivedIds[w] = id;
    m_bReceivedFull[w].store(1, std::memory_order_relaxed);
    m_nReceiveWrite = MessageRing::Next(w);
    // The pump is woken once per read, after its last packet, rather than
    // for the first message into an empty ring: a read holds many small
    // messages, and a pump that took each over on its own would be woken
    // for nearly every one. A long read wakes it every kWakeBatch messages
    // as well, so that it need not wait for the end.
    std::int32_t waiting = m_nWaiting.fetch_add(1, std::memory_order_release) + 1;
    if (waiting == 1) m_bWakeOwed = true;
    // "Revieved XML XML" is spelled so on purpose: log readers match this line as it is.
    LogLevelText(kLogLevelXml, "Revieved XML XML\n");
    if (waiting == kWakeBatch) {
      m_bWakeOwed = false;
      m_pcOwner->Wake();
    }
  } catch (...) {
    LogLine("GP in CIZELCommsHandler::OnReceivedXML\n");
  }
}

void CIZELCommsHandler::OnConnected() {
  LogLine("\nOnConnected\n");
  // Queued by the pump, before any message of this connection: the event
  // ring may be full of the last connection's messages, and the connect
  // event must not overwrite one of them either.
  m_bConnectedEvent = 1;
  m_pcOwner->Wake();
}

void CIZELCommsHandler::OnConnectFailed() {
  m_bConnectFailed = 1;
  m_pcOwner->Wake();
}

void CIZELCommsHandler::OnDisconnected() {
  m_bDisconnected = 1;
  m_pcOwner->Wake();
}
