#include "comms/CIZELCommsHandler.h"

#include "comms/CIRelayObject.h"
#include "comms/message_entry.h"
#include "module/log.h"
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
  CXMLActiveSocket::OnReceive(error);
}

bool CIZELCommsHandler::DisconnectForOwner() {
  // Only a disconnect that closes stops the reading: one during the
  // handshake leaves the streams open, and that connection may still come up.
  const bool closing = m_bConnected == 1;
  if (closing) m_bClosing = 1;
  Disconnect();
  return closing;
}

void CIZELCommsHandler::PrepareForDestruction() { m_bClosing = 1; }

void CIZELCommsHandler::OnReceivedXML(std::uint32_t id, CXMLParser*& message) {
  try {
    {
      CriticalSectionLock lock(&m_csReceive);
      IXMLParser* old = m_pcReceived[m_nReceiveWrite];
      m_pcReceived[m_nReceiveWrite] = nullptr;
      ReleaseMessage(old);
      m_pcReceived[m_nReceiveWrite] = CloneMessage(message);
      m_dwReceivedIds[m_nReceiveWrite] = id;
      m_bReceivedFull[m_nReceiveWrite] = 1;
      m_nReceiveWrite = MessageRing::Next(m_nReceiveWrite);
    }
    LogLevel(kLogLevelXml, "Revieved XML XML\n");
  } catch (...) {
    LogLine("GP in CIZELCommsHandler::OnReceivedXML\n");
  }
}

void CIZELCommsHandler::OnConnected() {
  LogLine("\nOnConnected\n");
  CIRelayObject* owner = m_pcOwner;
  CriticalSectionLock lock(&owner->m_csMessages);
  // A socket the pump has already replaced reports for a connection nobody
  // waits for any more; m_pcSocket only changes under m_csMessages, so this
  // check and the queueing below see the same socket.
  if (owner->m_pcSocket != this) return;
  if (!owner->AddConnectToFilter(0)) owner->m_cEvents.Write(nullptr, 0, owner->m_nMessageCounter, kEntryConnect);
}

void CIZELCommsHandler::OnConnectFailed() { m_bConnectFailed = 1; }

void CIZELCommsHandler::OnDisconnected() { m_bDisconnected = 1; }
