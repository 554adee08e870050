// The pump: one run turns queued connection events and messages into at
// most one callback, takes over what the socket's notification thread
// queued, moves locally posted messages on, enforces the connect time-out and
// opens or closes the socket on the host's request.
//
// Nothing the server sent is overwritten on its way to the host: an entry
// that finds no room stays where it is (the socket's ring, the inbound ring)
// and is taken on a later run, and a socket whose ring is full stops
// reading until a run has made room.
#include <new>

#include "base/log.h"
#include "comms/CIRelayObject.h"
#include "comms/CIZELCommsHandler.h"
#include "platform/message_queue.h"
#include "platform/tick.h"
#include "xml/CXMLParser.h"

void CIRelayObject::Wake() {
  DWORD thread = m_dwThreadId.load();
  if (thread == 0xFFFFFFFFu) return;
  // One wake-up outstanding at most: a flood cannot fill the thread's queue,
  // and work that arrives meanwhile is found by the step that wake-up runs.
  if (m_bWakePending.exchange(1) != 0) return;
  if (!PostThreadMessageA(thread, kWakeMessage, 0, 0)) m_bWakePending = 0;
}

bool CIRelayObject::QueueConnectEvent(DWORD value) {
  CriticalSectionLock lock(&m_csMessages);
  if (!HasRoomFor(value, kEntryConnect)) return false;
  if (!AddConnectToFilter(value)) m_cEvents.Write(nullptr, value, m_nMessageCounter, kEntryConnect);
  return true;
}

bool CIRelayObject::QueueDisconnectEvent(DWORD value) {
  CriticalSectionLock lock(&m_csMessages);
  if (!HasRoomFor(value, kEntryDisconnect)) return false;
  if (!AddDisConnectToFilter(value)) m_cEvents.Write(nullptr, value, m_nMessageCounter, kEntryDisconnect);
  return true;
}

bool CIRelayObject::TakeOverMessage(DWORD id, IXMLParser* message) {
  CriticalSectionLock lock(&m_csMessages);
  if (!HasRoomFor(id, kEntryMessage)) return false;
  IXMLParser* clone = CloneMessage(message);
  if (AddMessageToFilter(id, clone)) {
    ReleaseMessage(clone);
    return true;
  }
  m_cEvents.Write(clone, id, m_nMessageCounter, kEntryMessage);
  ++m_nMessageCounter;
  return true;
}

bool CIRelayObject::TakeOverOwnedMessage(DWORD id, IXMLParser* message) {
  CriticalSectionLock lock(&m_csMessages);
  if (!HasRoomFor(id, kEntryMessage)) return false;
  if (AddOwnedMessageToFilter(id, message)) return true;
  m_cEvents.Write(message, id, m_nMessageCounter, kEntryMessage);
  ++m_nMessageCounter;
  return true;
}

// The socket's ring and flags are read under its m_csReceive, the queues are
// written under m_csMessages, and the two locks are never held together: the
// socket's notification thread holds its receive buffer's lock around
// OnReceivedXML (which takes m_csReceive), and a failing send takes that
// buffer's lock under m_csMessages.
//
// Only this thread clears a ring slot, and the notification thread never
// writes a full one, so the slots seen full under the first lock stay as
// they are until the third.
namespace {
constexpr std::int32_t kTakeOverRun = 32;
}  // namespace

void CIRelayObject::TakeOverFromSocket(CIZELCommsHandler* socket) {
  bool connected, failed, disconnected;
  std::int32_t waiting = 0;
  {
    CriticalSectionLock receive(&socket->m_csReceive);
    // The flags are read before the ring: a message received before a close
    // is in the ring by the time the close's flag is seen.
    connected = socket->m_bConnectedEvent != 0;
    failed = socket->m_bConnectFailed != 0;
    disconnected = socket->m_bDisconnected != 0;
    waiting = socket->m_nWaiting;
  }
  std::int32_t placed = 0;
  bool connectDone = false;
  bool endDone = false;
  {
    CriticalSectionLock lock(&m_csMessages);
    bool blocked = false;
    // A failure raised before the connection was reported wins over a
    // connection that came up meanwhile (the time-out closes that socket).
    if (failed && !socket->m_bConnectReported) connected = false;
    if (connected && !socket->m_bConnectReported) {
      if (QueueConnectEvent(0)) {
        socket->m_bConnectReported = true;
        connectDone = true;
      } else {
        blocked = true;  // the connect event comes before any message
      }
    } else if (connected) {
      connectDone = true;
    }
    std::int32_t r = socket->m_nReceiveRead;
    while (!blocked && placed < waiting) {
      if (!TakeOverOwnedMessage(socket->m_dwReceivedIds[r], socket->m_pcReceived[r])) {
        blocked = true;
        break;
      }
      // The slot's copy now belongs to the queue it went to.
      socket->m_pcReceived[r] = nullptr;
      ++placed;
      r = MessageRing::Next(r);
      // A host draining a filter waits for this lock: it is let in between
      // runs of messages rather than kept out for a whole ringful.
      if (placed % kTakeOverRun == 0) {
        LeaveCriticalSection(&m_csMessages);
        EnterCriticalSection(&m_csMessages);
      }
    }
    // A close or a failure comes after every message received before it.
    if (!blocked && (failed || disconnected || socket->m_bClosedByOwner)) {
      if (socket->m_bEndReported) {
        endDone = true;
      } else {
        // A socket that never reported its connection failed to connect,
        // whatever ended it; one that did has disconnected.
        bool queued = socket->m_bConnectReported ? QueueDisconnectEvent(1) : QueueConnectEvent(1);
        if (queued) {
          socket->m_bEndReported = true;
          endDone = true;
        }
      }
    }
  }
  bool resume = false;
  bool more = false;
  {
    CriticalSectionLock receive(&socket->m_csReceive);
    for (std::int32_t k = 0; k < placed; ++k) {
      std::int32_t r = socket->m_nReceiveRead;
      socket->m_bReceivedFull[r].store(0, std::memory_order_relaxed);
      socket->m_nReceiveRead = MessageRing::Next(r);
      ++socket->m_nReceived;
    }
    socket->m_nWaiting -= placed;
    if (placed > 0) m_bTookOverMessages = true;
    // Messages that arrived during this run woke nobody (the ring was not
    // empty): the next run is posted here, unless what waits has no room
    // (making room wakes the pump then).
    more = placed == waiting && socket->m_nWaiting > 0;
    if (connectDone || endDone) socket->m_bConnectedEvent = 0;
    if (endDone) {
      socket->m_bConnectFailed = 0;
      socket->m_bDisconnected = 0;
    }
    // A paused socket resumes once a run of messages fits into its ring: it
    // then reads on for that many before it pauses again, instead of one,
    // and the ring still holds plenty for the steps until it does.
    if (socket->m_bReadPaused && socket->m_nWaiting <= kQueueSize - kTakeOverRun) {
      socket->m_bReadPaused = false;
      resume = true;
    }
  }
  // Outside both locks: the library only posts the request.
  if (resume) socket->ResumeReceive();
  if (more) Wake();
}

namespace {

// The fault lines of the pump's steps, one per step; index 0 is unused.
constexpr const char* kStepFault[] = {
    nullptr,
    "GP in CIRelayObject::OnTick2 Part 1\n",
    "GP in CIRelayObject::OnTick2 Part 2\n",
    "GP in CIRelayObject::OnTick2 Part 3\n",
    "GP in CIRelayObject::OnTick2 Part 4\n",
    "GP in CIRelayObject::OnTick2 Part 5\n",
    "GP in CIRelayObject::OnTick2 Part 6\n",
    "GP in CIRelayObject::OnTick2 Part 7\n",
};

// A fault inside a step is logged with that step's line, and the pump goes
// on with the next step.
template <class Body>
void Guarded(int step, Body&& body) {
  try {
    body();
  } catch (...) {
    LogLine(kStepFault[step]);
  }
}

}  // namespace

// Step 1: the release list, then at most one event for the host.
void CIRelayObject::DeliverOneEvent() {
  FreeReleaseList();
  if (m_pcNotify.load() == nullptr) return;
  IXMLParser* message = nullptr;
  DWORD value = 0;
  DWORD kind = kEntryEmpty;
  {
    CriticalSectionLock lock(&m_csMessages);
    if (m_cEvents.Empty()) return;
    MessageEntry& e = m_cEvents.entries[m_cEvents.readIndex];
    message = e.message;
    value = e.id;
    kind = e.kind;
    m_cEvents.Take();
  }
  IRelayNotify* notify = m_pcNotify.load();
  switch (kind) {
    case kEntryConnect:
      LogLine("<CIRelayObject.h> OnInternalConnect\n");
      m_bConnecting = 0;
      m_dwConnectStart = 0;
      if (notify != nullptr) {
        notify->OnConnect(value);
      } else {
        // The entry just taken left room in the event ring, which only this
        // thread writes.
        CriticalSectionLock lock(&m_csMessages);
        m_cEvents.Write(nullptr, value, m_nMessageCounter, kEntryConnect);
      }
      break;
    case kEntryDisconnect:
      LogLine("<CIRelayObject.h> OnInternalDisConnect\n");
      m_bConnecting = 0;
      if (notify != nullptr) {
        notify->OnDone(value);
      } else {
        CriticalSectionLock lock(&m_csMessages);
        m_cEvents.Write(nullptr, value, m_nMessageCounter, kEntryDisconnect);
      }
      break;
    case kEntryMessage:
      // The message stays in its entry: only a rewrite of the slot (200
      // writes later) releases it, well after this callback. With the ring
      // full that rewrite is this run's take-over, and the release reads a
      // document the socket thread wrote: its lines are asked for now.
      if (message != nullptr) static_cast<CXMLParser*>(message)->PrefetchFootprint();
      if (notify != nullptr) notify->OnMessage(value, message);
      break;
    default: break;
  }
}

// Step 2: the socket's notifications. Only this thread changes m_pcSocket.
void CIRelayObject::TakeOverSocketNotifications() {
  if (m_pcSocket != nullptr) TakeOverFromSocket(m_pcSocket);
}

// Step 3 (m_csMessages held): locally posted messages, as far as there is
// room.
void CIRelayObject::MovePostedMessages() {
  while (m_bInboundFull[m_nInboundRead]) {
    std::int32_t r = m_nInboundRead;
    if (!TakeOverOwnedMessage(m_dwInboundIds[r], m_pcInbound[r])) break;
    m_pcInbound[r] = nullptr;
    m_bInboundFull[r] = 0;
    m_nInboundRead = MessageRing::Next(r);
  }
}

// Step 4 (m_csMessages held): connect time-out, once per connect. It covers
// the handshake as well: a server that accepts TCP and never completes TLS
// would otherwise leave the object connecting for ever.
void CIRelayObject::EnforceConnectTimeout(SocketsToClose& closes) {
  DWORD start = m_dwConnectStart;
  if (start == 0 || !m_bConnecting || static_cast<DWORD>(GetTickCount() - start) <= kConnectTimeoutMs) return;
  m_dwConnectStart = 0;
  CIZELCommsHandler* s = m_pcSocket;
  if (s != nullptr && s->m_bConnected != 1 && !s->m_bConnectedEvent && !s->m_bConnectReported) {
    LogLine("Socket connect timeout!\n");
    s->OnConnectFailed();
    // Closed as well, so that a connection that comes up late cannot follow
    // the failure the host is about to get.
    s->m_bSendsStopped = 1;
    closes.timedOut = s;
  }
}

// Step 5 (m_csMessages held): connect request. True when the object is being
// killed, which ends the step here.
bool CIRelayObject::OpenRequestedSocket(SocketsToClose& closes) {
  if (!m_bConnectRequest) return false;
  if (m_bKilling) {
    m_bConnectRequest = 0;
    LogLine("No More Sockets\n");
    return true;
  }
  if (m_pcSocket != nullptr && m_pcSocket->m_nWaiting.load() > 0) {
    // The old connection's messages are still waiting for room: they are
    // taken over first (step 2 of later pump runs), and the socket reads
    // nothing more meanwhile. The request stays.
    m_pcSocket->m_bClosing = 1;
    return false;
  }
  m_bConnectRequest = 0;
  closes.retired = m_pcSocket;
  if (closes.retired != nullptr) closes.retired->PrepareForDestruction();
  if (closes.retired == closes.timedOut) closes.timedOut = nullptr;
  m_pcSocket = nullptr;
  m_pcSocket = new CIZELCommsHandler(this);
  // The host name is the caller's text: logged as it is, never used as a
  // format.
  LogLine(m_szHost);
  LogLine("\n");
  m_pcSocket->Connect(m_szHost, static_cast<long>(m_nPort));
  LogLine("Attempting to Connect...\n");
  DWORD now = GetTickCount();
  // 0 means "no time-out running"; a tick count of exactly 0 would otherwise
  // disable the time-out for this connect.
  m_dwConnectStart = now == 0 ? 1 : now;
  return false;
}

// Step 6 (m_csMessages held): disconnect request. Sends stop under the lock
// that every send takes, so none reaches the socket while it closes after
// the step.
void CIRelayObject::StopSocketOnRequest(SocketsToClose& closes) {
  if (!m_bDisconnectRequest) return;
  m_bDisconnectRequest = 0;
  if (m_pcSocket != nullptr && !m_pcSocket->m_bClosedByOwner) {
    m_pcSocket->m_bSendsStopped = 1;
    closes.disconnecting = m_pcSocket;
  }
}

// Step 7 (m_csMessages held): handles of finished web threads.
void CIRelayObject::ReapWebThreads() { CloseOldWebThreadHandles(0); }

// The closes that steps 4 to 6 left for after m_csMessages is released. Only
// this thread replaces or destroys sockets, so these stay valid here. A
// fault is logged as the step's own that asked for the close.
void CIRelayObject::CloseSocketsOutsideLock(const SocketsToClose& closes) {
  if (closes.timedOut != nullptr && closes.timedOut != closes.disconnecting) {
    Guarded(4, [&] { closes.timedOut->DisconnectForOwner(); });
  }
  if (closes.disconnecting != nullptr) {
    Guarded(6, [&] {
      // The close is reported by the next pump runs, after the messages
      // that came before it: a disconnect event if the connection had been
      // reported, a connect failure if it had not.
      closes.disconnecting->m_bClosedByOwner = true;
      closes.disconnecting->DisconnectForOwner();
      Wake();
    });
  }
  delete closes.retired;
}

void CIRelayObject::OnTick2() {
  m_bTookOverMessages = false;
  Guarded(1, [&] { DeliverOneEvent(); });
  Guarded(2, [&] { TakeOverSocketNotifications(); });

  // m_csMessages is held from step 3 to the end of the steps. A socket
  // replaced in step 5 is destroyed, and one asked to disconnect in step 6
  // or timed out in step 4 is closed, only after the lock is released:
  // closing a socket waits for its running notification, and that may be a
  // send's failure path waiting for this lock.
  SocketsToClose closes;
  bool more = false;
  {
    CriticalSectionLock lock(&m_csMessages);
    Guarded(3, [&] { MovePostedMessages(); });
    Guarded(4, [&] { EnforceConnectTimeout(closes); });
    bool killed = false;
    Guarded(5, [&] { killed = OpenRequestedSocket(closes); });
    if (!killed) {
      Guarded(6, [&] { StopSocketOnRequest(closes); });
      Guarded(7, [&] { ReapWebThreads(); });
    }
    // Work that the next run can do at once runs on a run of its own: one
    // callback per run.
    more = m_pcNotify.load() != nullptr && !m_cEvents.Empty();
  }
  CloseSocketsOutsideLock(closes);
  if (more) Wake();
}
