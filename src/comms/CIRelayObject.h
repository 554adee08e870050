// CIRelayObject, the comms object behind IRelayObject: one connection to a
// game server through a packet socket, the event ring for the host's callback
// object, 20 message filters with queues of their own, the locally posted
// messages, token substitutions, and the state of web requests and the module
// upgrade.
//
// Locks: m_csMessages guards the queues, the filter records, the connect and
// disconnect requests, m_pcSocket and every send; m_csRelease guards only the
// release list and is never held with another lock. The socket's own
// m_csReceive is taken before m_csMessages when both are held.
#pragma once

#include <atomic>
#include <cstdint>

#include "comms/comms_upgrade_host.h"
#include "comms/message_entry.h"
#include "platform/sync.h"
#include "platform/win32.h"
#include "relaycomms/relay.h"
#include "relaycomms/upgrade.h"
#include "upgrade/CUpgrade.h"
#include "web/CWebGetFile.h"
#include "xml/CXMLParser.h"

class CIZELCommsHandler;

// A message a filter has handed to its callback; freed at the next pump step
// so that the callback's pointer stays valid until then.
struct ReleaseNode {
  ReleaseNode* next;
  IXMLParser* message;
};

struct SubstitutionNode {
  SubstitutionNode* next;
  char szToken[256];
  char szPath[256];
};

// The filter record kept per filter: the host's descriptor, copied whole.
using FilterRecord = FilterDescriptor;

constexpr DWORD kConnectTimeoutMs = 25000;

// The thread message that wakes the comms thread when there is work; any
// message runs one pump step.
constexpr UINT kWakeMessage = 0x8001;  // WM_APP + 1

// The comms object is its own web transfer: GetWebPage runs on the
// CWebGetFile part, and its notifications go to the host or the upgrade.
class CIRelayObject final : public IRelayObject, public CWebGetFile {
 public:
  CIRelayObject();
  ~CIRelayObject();
  CIRelayObject(const CIRelayObject&) = delete;
  CIRelayObject& operator=(const CIRelayObject&) = delete;

  // IRelayObject
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) override;
  std::uint32_t RC_STDCALL AddRef() override;
  std::uint32_t RC_STDCALL Release() override;
  void RC_STDCALL SetNotify(IRelayNotify* notify) override;
  std::uint32_t RC_STDCALL Connect(const char* host, std::uint32_t port) override;
  std::uint32_t RC_STDCALL ConnectRandomPort(const char* host, std::uint32_t low, std::uint32_t high) override;
  void RC_STDCALL Disconnect() override;
  relaycomms::rc_bool RC_STDCALL GetWebPage(const char* address, const char* postData, const char* localFile,
                                            relaycomms::rc_bool retry, relaycomms::rc_bool threaded) override;
  relaycomms::rc_bool RC_STDCALL StartUpgrade(const char* baseFolder, const char* section,
                                              const char* masterVersionAddress) override;
  std::uint32_t RC_STDCALL GetProgress() override;
  void RC_STDCALL SendText(std::uint32_t id, const char* text) override;
  void RC_STDCALL SendXML(std::uint32_t id, IXMLParser* message, relaycomms::rc_bool withRootTag) override;
  void RC_STDCALL PostLocalMessage(std::uint32_t id, IXMLParser* message) override;
  void RC_STDCALL Reserved1() override;
  std::uint32_t RC_STDCALL GetState() override;
  std::uint32_t RC_STDCALL Reserved2() override;
  void RC_STDCALL SetOption(std::uint8_t option) override;
  IXMLParser* RC_STDCALL GetParser() override;
  void RC_STDCALL AddSubstitution(const char* token, const char* path) override;
  void RC_STDCALL ApplySubstitutions(char* text) override;
  void RC_STDCALL SetFilter(std::int32_t index, const FilterDescriptor* filter) override;
  void RC_STDCALL ProcessFilter(std::int32_t index) override;
  void RC_STDCALL ClearFilter(std::int32_t index) override;
  relaycomms::rc_bool RC_STDCALL IsIdleFor(std::uint32_t milliseconds) override;
  relaycomms::rc_bool RC_STDCALL StartUpgradeEx(const char* baseFolder, const char* operatorSection,
                                                const char* operatorMasterAddress, const char* globalSection,
                                                const char* globalMasterAddress, ModuleListEntry* moduleList,
                                                const char* globalFolderName) override;
  void RC_STDCALL SetFilterAndTakeQueue(std::int32_t index, const FilterDescriptor* filter) override;

  // CWebGetFile notifications, on the transfer's thread.
  void OnProgress() override;
  void OnComplete() override;
  void OnFailed(DWORD code) override;
  void OnRefused() override;

  // Set while GetWebPage stops a running transfer to make room for a new
  // request: the replaced transfer ends without a notification.
  std::atomic<std::uint8_t> m_bReplacingTransfer{0};

  // The pump: one step per message of the comms thread's queue.
  void OnTick2();

  // ApplySubstitutions into a buffer of the given capacity (terminator
  // included).
  void ApplySubstitutions(char* text, std::size_t capacity);

  // Feeds of the pump and of the socket handler; the caller holds
  // m_csMessages. Each returns whether a filter took the offer.
  bool AddMessageToFilter(DWORD id, IXMLParser* message);
  // The same for a message the caller hands over: false (and the message
  // stays the caller's) when no filter takes it.
  bool AddOwnedMessageToFilter(DWORD id, IXMLParser* message);
  bool AddConnectToFilter(DWORD value);
  bool AddDisConnectToFilter(DWORD value);
  bool AddEventToFilters(DWORD value, DWORD kind, const char* faultLine);

  // Whether an entry of this kind (and id, for a message) can be queued
  // now without overwriting an unread one: every filter that would take it
  // has room, or, when none would, the event ring has. Under m_csMessages.
  // A full filter queue that refuses is marked, and ProcessFilter wakes the
  // pump once that queue has room for a run of entries again.
  bool HasRoomFor(DWORD id, DWORD kind);

  // Queueing into the event ring after the filters had their offer. Each
  // queues nothing and returns false when there is no room (HasRoomFor).
  bool QueueConnectEvent(DWORD value);
  bool QueueDisconnectEvent(DWORD value);
  // Takes over a message the caller keeps (queues a copy).
  bool TakeOverMessage(DWORD id, IXMLParser* message);
  // The same for a message the caller hands over; a refused message stays
  // the caller's.
  bool TakeOverOwnedMessage(DWORD id, IXMLParser* message);

  // Posts a wake-up to the comms thread, unless one is already waiting
  // there (or there is no comms thread). Any thread.
  void Wake();
  // Cleared by the comms thread when it takes the wake-up message.
  std::atomic<std::uint8_t> m_bWakePending{0};
  // Set by a pump step that took messages over from the socket (comms
  // thread only): more are likely to follow soon.
  bool m_bTookOverMessages = false;

  // Handles of web transfer threads that a newer request replaced.
  void AddOldWebThread(HANDLE thread);
  void CloseOldWebThreadHandles(DWORD waitMs);

  // Set by the module's exports and read by the comms thread.
  std::atomic<DWORD> m_dwThreadId{0xFFFFFFFFu};
  HANDLE m_hThread = nullptr;


  std::atomic<std::uint8_t> m_bKilling{0};

  // Old web thread list; m_csWebThreads serialises the appending host thread
  // and the reaping comms thread.
  HANDLE* m_phOldWebThreads = nullptr;
  std::int32_t m_nOldWebThreads = 0;
  std::int32_t m_nOldWebThreadsMax = 0;
  std::int32_t m_nOldWebThreadsGrowBy = 5;
  CRITICAL_SECTION m_csWebThreads;

  std::atomic<IRelayNotify*> m_pcNotify{nullptr};
  CXMLParser m_cParser;


  MessageRing m_cEvents;
  // Drained by ProcessFilter under each queue's own lock, which is taken
  // after m_csMessages when both are held (ClearFilter).
  FilterQueue m_cFilterQueues[kFilterCount];

  // Inbound ring of PostLocalMessage.
  IXMLParser* m_pcInbound[kQueueSize] = {};
  DWORD m_dwInboundIds[kQueueSize] = {};
  std::int32_t m_nInboundWrite = 0;
  std::int32_t m_nInboundRead = 0;
  std::uint8_t m_bInboundFull[kQueueSize] = {};

  CRITICAL_SECTION m_csMessages;
  CRITICAL_SECTION m_csRelease;
  ReleaseNode* m_pReleaseHead = nullptr;
  ReleaseNode* m_pReleaseTail = nullptr;
  // Nodes of released entries kept for the next ones (under m_csRelease).
  ReleaseNode* m_pSpareReleaseNodes = nullptr;
  std::int32_t m_nSpareReleaseNodes = 0;
  static constexpr std::int32_t kSpareReleaseNodesMax = 2 * kQueueSize;

  FilterRecord m_cFilters[kFilterCount];
  // Each record's callback object as ProcessFilter reads it without
  // m_csMessages; written with the record.
  std::atomic<IRelayNotify*> m_pcFilterNotify[kFilterCount] = {};

  DWORD m_nMessageCounter = 0;
  char m_szHost[256] = {};
  DWORD m_nPort = 0;
  std::atomic<std::uint8_t> m_bConnecting{0};
  std::atomic<DWORD> m_dwConnectStart{0};
  CIZELCommsHandler* m_pcSocket = nullptr;


  SubstitutionNode* m_pSubstitutions = nullptr;
  CRITICAL_SECTION m_csSubstitutions;

  std::uint8_t m_bRandomPort = 0;
  DWORD m_nPortLow = 0;
  DWORD m_nPortHigh = 0;
  std::atomic<std::uint8_t> m_bOption{1};
  std::atomic<std::uint8_t> m_bShuttingDown{0};

  // The module upgrade: its state, stages and steps, and its way back to this
  // object's web requests and callback object.
  CommsUpgradeHost m_cUpgradeHost{this};
  CUpgrade m_cUpgrade{&m_cUpgradeHost};
  std::atomic<DWORD> m_dwLastActivity{0};
  std::uint8_t m_bConnectRequest = 0;
  std::uint8_t m_bDisconnectRequest = 0;


 private:
  bool ValidFilterIndex(std::int32_t index, const char* operation) const;
  bool CopyFilter(std::int32_t index, const FilterDescriptor* filter, const char* operation);
  void FreeReleaseList();
  // Step 2 of the pump: the socket's events and messages, in order, as far
  // as there is room.
  void TakeOverFromSocket(CIZELCommsHandler* socket);

  // The steps of OnTick2, in order; steps 3 to 7 run under m_csMessages.
  // Sockets that steps 4 to 6 close or destroy are collected here and dealt
  // with after the lock is released.
  struct SocketsToClose {
    CIZELCommsHandler* retired = nullptr;
    CIZELCommsHandler* disconnecting = nullptr;
    CIZELCommsHandler* timedOut = nullptr;
  };
  void DeliverOneEvent();
  void TakeOverSocketNotifications();
  void MovePostedMessages();
  void EnforceConnectTimeout(SocketsToClose& closes);
  bool OpenRequestedSocket(SocketsToClose& closes);
  void StopSocketOnRequest(SocketsToClose& closes);
  void ReapWebThreads();
  void CloseSocketsOutsideLock(const SocketsToClose& closes);
  DWORD StateLocked() const;
};

// Module-wide random state of ConnectRandomPort: a port from low up to but
// not including high. Safe from several threads. high must be above low.
std::uint32_t RandomInRange(std::uint32_t low, std::uint32_t high);
void SeedRandom(std::uint32_t seed);
