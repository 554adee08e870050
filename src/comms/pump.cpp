// The pump: one step turns queued connection events and messages into at
// most one callback, takes over what the socket's notification thread
// queued, moves locally posted messages on, enforces the connect time-out and
// opens or closes the socket on the host's request.
#include <new>

#include "comms/CIRelayObject.h"
#include "comms/CIZELCommsHandler.h"
#include "module/log.h"
#include "platform/tick.h"

void CIRelayObject::QueueConnectEvent(DWORD value) {
  CriticalSectionLock lock(&m_csMessages);
  if (!AddConnectToFilter(value)) m_cEvents.Write(nullptr, value, m_nMessageCounter, kEntryConnect);
}

void CIRelayObject::QueueDisconnectEvent(DWORD value) {
  CriticalSectionLock lock(&m_csMessages);
  if (!AddDisConnectToFilter(value)) m_cEvents.Write(nullptr, value, m_nMessageCounter, kEntryDisconnect);
}

void CIRelayObject::TakeOverMessage(DWORD id, IXMLParser* message) {
  CriticalSectionLock lock(&m_csMessages);
  IXMLParser* clone = CloneMessage(message);
  if (AddMessageToFilter(id, clone)) {
    ReleaseMessage(clone);
    return;
  }
  m_cEvents.Write(clone, id, m_nMessageCounter, kEntryMessage);
  ++m_nMessageCounter;
}

void CIRelayObject::TakeOverOwnedMessage(DWORD id, IXMLParser* message) {
  CriticalSectionLock lock(&m_csMessages);
  if (AddMessageToFilter(id, message)) {
    ReleaseMessage(message);
    return;
  }
  m_cEvents.Write(message, id, m_nMessageCounter, kEntryMessage);
  ++m_nMessageCounter;
}

void CIRelayObject::OnTick2() {
  // Part 1: the release list, then at most one event for the host.
  try {
    FreeReleaseList();
    if (m_pcNotify.load() != nullptr) {
      bool have = false;
      IXMLParser* message = nullptr;
      DWORD value = 0;
      DWORD kind = kEntryEmpty;
      {
        CriticalSectionLock lock(&m_csMessages);
        if (!m_cEvents.Empty()) {
          MessageEntry& e = m_cEvents.entries[m_cEvents.readIndex];
          message = e.message;
          value = e.id;
          kind = e.kind;
          m_cEvents.Take();
          have = true;
        }
      }
      if (have) {
        IRelayNotify* notify = m_pcNotify.load();
        switch (kind) {
          case kEntryConnect:
            LogLine("<CIRelayObject.h> OnInternalConnect\n");
            m_bConnecting = 0;
            m_dwConnectStart = 0;
            if (notify != nullptr) {
              notify->OnConnect(value);
            } else {
              QueueConnectEvent(value);
            }
            break;
          case kEntryDisconnect:
            LogLine("<CIRelayObject.h> OnInternalDisConnect\n");
            m_bConnecting = 0;
            if (notify != nullptr) {
              notify->OnDone(value);
            } else {
              QueueDisconnectEvent(value);
            }
            break;
          case kEntryMessage:
            // The message stays in its entry: only an overwrite of the slot
            // (200 writes later) releases it, well after this callback.
            if (notify != nullptr) notify->OnMessage(value, message);
            break;
          default:
            break;
        }
      }
    }
  } catch (...) {
    LogLine("GP in CIRelayObject::OnTick2 Part 1\n");
  }

  // Part 2: the socket's notifications. Only this thread changes m_pcSocket.
  // What the socket queued is moved out under its m_csReceive and queued
  // after that lock is released: holding it while taking m_csMessages would
  // close a cycle with the socket's own receive lock, which its notification
  // thread holds around OnReceivedXML and a failing send takes under
  // m_csMessages.
  try {
    CIZELCommsHandler* socket = m_pcSocket;
    if (socket != nullptr) {
      bool failed = false;
      bool disconnected = false;
      std::int32_t count = 0;
      {
        CriticalSectionLock receive(&socket->m_csReceive);
        if (socket->m_bConnectFailed) {
          socket->m_bConnectFailed = 0;
          failed = true;
        }
        if (socket->m_bDisconnected) {
          socket->m_bDisconnected = 0;
          disconnected = true;
        } else {
          while (count < kQueueSize && socket->m_bReceivedFull[socket->m_nReceiveRead]) {
            std::int32_t r = socket->m_nReceiveRead;
            m_pcTakenOver[count] = socket->m_pcReceived[r];
            m_dwTakenOverIds[count] = socket->m_dwReceivedIds[r];
            ++count;
            socket->m_pcReceived[r] = nullptr;
            socket->m_bReceivedFull[r] = 0;
            socket->m_nReceiveRead = MessageRing::Next(r);
            ++socket->m_nReceived;
          }
        }
      }
      if (failed) QueueConnectEvent(1);
      if (disconnected) QueueDisconnectEvent(1);
      for (std::int32_t k = 0; k < count; ++k) {
        IXMLParser* m = m_pcTakenOver[k];
        m_pcTakenOver[k] = nullptr;
        // The slot's copy now belongs to this step: it is queued as it is
        // instead of being copied once more.
        TakeOverOwnedMessage(m_dwTakenOverIds[k], m);
      }
    }
  } catch (...) {
    LogLine("GP in CIRelayObject::OnTick2 Part 2\n");
  }

  // From here to the end of the step m_csMessages is held. A socket replaced
  // in part 5 is destroyed, and one asked to disconnect in part 6 is closed,
  // only after the lock is released: its notification thread may be waiting
  // for the lock in OnConnected, and closing the socket waits for that
  // notification to return.
  CIZELCommsHandler* retired = nullptr;
  CIZELCommsHandler* disconnecting = nullptr;
  EnterCriticalSection(&m_csMessages);

  // Part 3: locally posted messages.
  try {
    while (m_bInboundFull[m_nInboundRead]) {
      std::int32_t r = m_nInboundRead;
      TakeOverMessage(m_dwInboundIds[r], m_pcInbound[r]);
      m_bInboundFull[r] = 0;
      m_nInboundRead = MessageRing::Next(r);
    }
  } catch (...) {
    LogLine("GP in CIRelayObject::OnTick2 Part 3\n");
  }

  // Part 4: connect time-out, once per connect.
  try {
    DWORD start = m_dwConnectStart;
    if (start != 0 && m_bConnecting && static_cast<DWORD>(GetTickCount() - start) > kConnectTimeoutMs) {
      m_dwConnectStart = 0;
      if (m_pcSocket != nullptr && !m_pcSocket->m_bNetConnected) {
        LogLine("Socket connect timeout!\n");
        m_pcSocket->OnConnectFailed();
      }
    }
  } catch (...) {
    LogLine("GP in CIRelayObject::OnTick2 Part 4\n");
  }

  // Part 5: connect request.
  bool killed = false;
  try {
    if (m_bConnectRequest) {
      m_bConnectRequest = 0;
      if (m_bKilling) {
        LogLine("No More Sockets\n");
        killed = true;
      } else {
        retired = m_pcSocket;
        if (retired != nullptr) retired->PrepareForDestruction();
        m_pcSocket = nullptr;
        m_pcSocket = new CIZELCommsHandler(this);
        // The host name is the caller's text: logged as it is, never used as
        // a format.
        LogLine(m_szHost);
        LogLine("\n");
        m_pcSocket->Connect(m_szHost, static_cast<long>(m_nPort));
        LogLine("Attempting to Connect...\n");
        DWORD now = GetTickCount();
        // 0 means "no time-out running"; a tick count of exactly 0 would
        // otherwise disable the time-out for this connect.
        m_dwConnectStart = now == 0 ? 1 : now;
      }
    }
  } catch (...) {
    LogLine("GP in CIRelayObject::OnTick2 Part 5\n");
  }

  if (!killed) {
    // Part 6: disconnect request.
    try {
      if (m_bDisconnectRequest) {
        m_bDisconnectRequest = 0;
        // Sends stop under the lock that every send takes, so none reaches
        // the socket while it closes below.
        if (m_pcSocket != nullptr) {
          m_pcSocket->m_bSendsStopped = 1;
          disconnecting = m_pcSocket;
        }
      }
    } catch (...) {
      LogLine("GP in CIRelayObject::OnTick2 Part 6\n");
    }

    // Part 7: handles of finished web threads.
    try {
      CloseOldWebThreadHandles(0);
    } catch (...) {
      LogLine("GP in CIRelayObject::OnTick2 Part 7\n");
    }
  }

  LeaveCriticalSection(&m_csMessages);
  // Only this thread replaces or destroys sockets, so disconnecting stays
  // valid here even though the lock is released.
  if (disconnecting != nullptr) {
    try {
      if (!disconnecting->DisconnectForOwner()) {
        // A disconnect during the handshake closes nothing and that
        // connection may still come up: it takes sends again.
        CriticalSectionLock lock(&m_csMessages);
        disconnecting->m_bSendsStopped = 0;
      }
    } catch (...) {
      LogLine("GP in CIRelayObject::OnTick2 Part 6\n");
    }
  }
  delete retired;
}
