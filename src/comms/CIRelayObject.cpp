#include "comms/CIRelayObject.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/log.h"
#include "comms/CIZELCommsHandler.h"
#include "net/message_return.h"
#include "platform/thread.h"
#include "platform/tick.h"

void ReleaseMessage(IXMLParser* message) {
  // Every message the module owns was made by the module as a CXMLParser.
  // It is destroyed on the socket thread, which parses the next ones into
  // the memory it frees.
  ReturnMessage(static_cast<CXMLParser*>(message));
}

IXMLParser* CloneMessage(IXMLParser* message) {
  if (message == nullptr) return nullptr;
  return message->Clone();
}

CIRelayObject::CIRelayObject() {
  for (auto& f : m_cFilters) f.bActive = 0;
  InitializeCriticalSection(&m_csMessages);
  InitializeCriticalSection(&m_csRelease);
  InitializeCriticalSection(&m_csSubstitutions);
  InitializeCriticalSection(&m_csWebThreads);
}

CIRelayObject::~CIRelayObject() {
  LogLine("Kill Comms Start\n");
  // An upgrade step on the transfer's thread starts no further transfer from
  // here on, so the wait below ends with the transfer under way.
  m_cUpgrade.SetShuttingDown();
  // A web transfer still running would call into this object as it goes.
  EndTransfer();
  m_bShuttingDown = 1;
  if (m_pcSocket != nullptr) {
    CIZELCommsHandler* socket;
    {
      CriticalSectionLock lock(&m_csMessages);
      socket = m_pcSocket;
      m_pcSocket = nullptr;
    }
    socket->PrepareForDestruction();
    // Destroyed without m_csMessages held: a notification in flight on the
    // socket's thread may be waiting for that lock, and the socket's close
    // waits for the notification.
    delete socket;
    Sleep(10);
  }
  for (SubstitutionNode* n = m_pSubstitutions; n != nullptr;) {
    SubstitutionNode* next = n->next;
    delete n;
    n = next;
  }
  m_pSubstitutions = nullptr;
  m_cEvents.ReleaseAll();
  for (auto& q : m_cFilterQueues) q.ReleaseAll();
  for (auto*& m : m_pcInbound) {
    ReleaseMessage(m);
    m = nullptr;
  }
  FreeReleaseList();
  while (m_pSpareReleaseNodes != nullptr) {
    ReleaseNode* next = m_pSpareReleaseNodes->next;
    delete m_pSpareReleaseNodes;
    m_pSpareReleaseNodes = next;
  }
  // No socket of this object is left to take them.
  DestroyReturnedMessages();
  CloseOldWebThreadHandles(5000);
  // Threads that did not end in time run on without their handles; a handle
  // can be closed before its thread ends.
  for (std::int32_t i = 0; i < m_nOldWebThreads; ++i) CloseHandle(m_phOldWebThreads[i]);
  m_nOldWebThreads = 0;
  DeleteCriticalSection(&m_csMessages);
  DeleteCriticalSection(&m_csRelease);
  DeleteCriticalSection(&m_csSubstitutions);
  LogLine("Kill Comms Start Fin\n");
  std::free(m_phOldWebThreads);
  DeleteCriticalSection(&m_csWebThreads);
}

std::int32_t CIRelayObject::QueryInterface(const relaycomms::Guid&, void**) {
  return relaycomms::kResultNotImplemented;
}
std::uint32_t CIRelayObject::AddRef() { return 0; }
std::uint32_t CIRelayObject::Release() { return 0; }

void CIRelayObject::SetNotify(IRelayNotify* notify) {
  m_pcNotify = notify;
  // Events may have waited for a callback object.
  if (notify != nullptr) Wake();
}

std::uint32_t CIRelayObject::Connect(const char* host, std::uint32_t port) {
  if (host == nullptr) {
    LogLine("CIRelayObject::Connect refused: no host name\n");
    return 0;
  }
  if (std::strlen(host) > sizeof(m_szHost) - 1) {
    LogLine("CIRelayObject::Connect refused: host name longer than 255 characters\n");
    return 0;
  }
  CriticalSectionLock lock(&m_csMessages);
  std::strcpy(m_szHost, host);
  m_nPort = port;
  m_bConnecting = 1;
  m_bConnectRequest = 1;
  return 0;
}

void CIRelayObject::Disconnect() {
  LogLine("CIRelayObject::Disconnect\n");
  CriticalSectionLock lock(&m_csMessages);
  m_bDisconnectRequest = 1;
}

void CIRelayObject::PostLocalMessage(std::uint32_t id, IXMLParser* message) {
  // An empty entry would reach the host's OnMessage as a null message.
  if (message == nullptr) {
    LogLine("CIRelayObject::PostLocalMessage refused: no message\n");
    return;
  }
  IXMLParser* copy = CloneMessage(message);
  IXMLParser* old;
  bool overwritten = false;
  DWORD overwrittenId = 0;
  {
    CriticalSectionLock lock(&m_csMessages);
    std::int32_t w = m_nInboundWrite;
    if (m_bInboundFull[w]) {
      // The host posted 200 messages that the pump could not move on yet:
      // the oldest goes, and reading starts at the next oldest so that the
      // rest still come in the order they were posted.
      overwritten = true;
      overwrittenId = m_dwInboundIds[w];
      m_nInboundRead = MessageRing::Next(w);
    }
    old = m_pcInbound[w];
    m_pcInbound[w] = copy;
    m_dwInboundIds[w] = id;
    m_bInboundFull[w] = 1;
    m_nInboundWrite = MessageRing::Next(w);
  }
  ReleaseMessage(old);
  if (overwritten)
    LogPrintf("CIRelayObject::PostLocalMessage - 200 posted messages unread, the oldest (id %u) is overwritten\n",
              static_cast<unsigned>(overwrittenId));
  Wake();
}

void CIRelayObject::Reserved1() {}
std::uint32_t CIRelayObject::Reserved2() { return 0; }

DWORD CIRelayObject::StateLocked() const {
  if (m_bConnecting) return kStateConnecting;
  // A socket the pump is closing takes no more sends, so it no longer counts
  // as connected.
  if (m_pcSocket != nullptr && m_pcSocket->m_bConnected == 1 && !m_pcSocket->m_bSendsStopped)
    return kStateConnected;
  return kStateIdle;
}

std::uint32_t CIRelayObject::GetState() {
  // Under m_csMessages: the pump replaces and destroys the socket, and a host
  // thread must not read a socket that is going away.
  CriticalSectionLock lock(&m_csMessages);
  return StateLocked();
}

void CIRelayObject::SetOption(std::uint8_t option) { m_bOption = option; }

IXMLParser* CIRelayObject::GetParser() { return &m_cParser; }

relaycomms::rc_bool CIRelayObject::IsIdleFor(std::uint32_t milliseconds) {
  DWORD last = m_dwLastActivity;
  if (last == 0) return 0;
  return static_cast<DWORD>(GetTickCount() - last) > milliseconds ? 1 : 0;
}

void CIRelayObject::AddOldWebThread(HANDLE thread) {
  CriticalSectionLock lock(&m_csWebThreads);
  std::int32_t count = m_nOldWebThreads;
  if (m_phOldWebThreads == nullptr || m_nOldWebThreadsMax < count + 1) {
    std::int32_t growth = m_nOldWebThreadsGrowBy;
    if (growth == 0) {
      growth = count / 8;
      if (growth < 4) growth = 4;
      if (growth > 1024) growth = 1024;
    }
    std::int32_t capacity = m_phOldWebThreads == nullptr ? count + 1 : m_nOldWebThreadsMax + growth;
    if (capacity < count + 1) capacity = count + 1;
    auto* grown = static_cast<HANDLE*>(std::calloc(static_cast<std::size_t>(capacity), sizeof(HANDLE)));
    if (grown == nullptr) {
      // Better a handle left open than a corrupted list.
      LogLine("CIRelayObject::AddOldWebThread() - out of memory\n");
      return;
    }
    if (m_phOldWebThreads != nullptr)
      std::memcpy(grown, m_phOldWebThreads, static_cast<std::size_t>(count) * sizeof(HANDLE));
    std::free(m_phOldWebThreads);
    m_phOldWebThreads = grown;
    m_nOldWebThreadsMax = capacity;
  }
  m_phOldWebThreads[count] = thread;
  m_nOldWebThreads = count + 1;
}

void CIRelayObject::CloseOldWebThreadHandles(DWORD waitMs) {
  try {
    // Read only for a wait: the pump calls this with none on every run.
    const auto deadline = waitMs == 0 ? std::chrono::steady_clock::time_point{}
                                      : std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::int32_t i;
    {
      CriticalSectionLock lock(&m_csWebThreads);
      i = m_nOldWebThreads - 1;
    }
    for (; i >= 0; --i) {
      HANDLE h;
      {
        CriticalSectionLock lock(&m_csWebThreads);
        if (i >= m_nOldWebThreads) continue;
        h = m_phOldWebThreads[i];
      }
      // The wait runs without the lock so a host thread can append meanwhile;
      // appends only add at the end, so index i still names this handle.
      // The whole walk keeps within one wait: the destructor runs inside the
      // stop protocol, whose bound must not be approached by several threads
      // that each take their full wait.
      DWORD wait = 0;
      if (waitMs != 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
      }
      DWORD r = WaitForSingleObject(h, wait);
      if (r == WAIT_OBJECT_0) {
        {
          CriticalSectionLock lock(&m_csWebThreads);
          std::memmove(&m_phOldWebThreads[i], &m_phOldWebThreads[i + 1],
                       static_cast<std::size_t>(m_nOldWebThreads - i - 1) * sizeof(HANDLE));
          --m_nOldWebThreads;
          m_phOldWebThreads[m_nOldWebThreads] = nullptr;
        }
        CloseHandle(h);
        LogLine("CIRelayObject::CloseOldWebThreadHandles() - Cleaning up old web thread handle\n");
      } else if (waitMs != 0) {
        LogPrintf("CloseOldWebThreadHandles() - Thread 0x%x failed to die in %d milli-seconds\n",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(h)), static_cast<int>(waitMs));
      }
    }
  } catch (...) {
    LogLine("CIRelayObject::CloseOldWebThreadHandles() - GP while closing old thread handles\n");
  }
}
