// The comms object as the host sees it: IRelayObject (object kinds 22 and
// 32), the callback interface IRelayNotify that the host implements, and the
// message filter descriptor the host fills in.
//
// Threading and ownership, in short:
// - Messages handed to a callback belong to the module; read them during the
//   callback only, never release them. Messages the host passes in
//   (PostLocalMessage, SendXML) stay the host's: the module copies or reads
//   them.
// - The IRelayNotify object given to SetNotify is called on the comms thread
//   (OnMessage, OnConnect, OnDone) and on web transfer threads (OnWebPage,
//   OnWebProgress, OnDone). The object named in a filter descriptor is called
//   on the thread that calls ProcessFilter. No module lock is held during a
//   callback, so a callback may call back into the object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "relaycomms/types.h"
#include "relaycomms/upgrade.h"

class IXMLParser;  // relaycomms/xml.h

// Bytes the host must provide in a buffer given to ApplySubstitutions: the
// text may grow up to this size, terminator included. A replacement that
// would not fit is left out and logged.
constexpr std::size_t kSubstitutionBufferSize = 2048;

// Number of message filters and the capacity of every queue.
constexpr std::int32_t kFilterCount = 20;
constexpr std::int32_t kQueueSize = 200;
constexpr std::int32_t kFilterIdCount = 20;

// Results of IRelayObject::GetState.
constexpr std::uint32_t kStateIdle = 0;
constexpr std::uint32_t kStateConnecting = 1;
constexpr std::uint32_t kStateConnected = 2;

class IRelayNotify {
 public:
  virtual std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t RC_STDCALL AddRef() = 0;
  virtual std::uint32_t RC_STDCALL Release() = 0;
  // A web request finished outside an upgrade; the data stays valid until the
  // next request starts.
  virtual std::int32_t RC_STDCALL OnWebPage(const std::uint8_t* data, std::uint32_t length) = 0;
  virtual std::int32_t RC_STDCALL OnMessage(std::uint32_t id, IXMLParser* message) = 0;
  // 0 connected, 1 failed.
  virtual std::int32_t RC_STDCALL OnConnect(std::uint32_t result) = 0;
  // 1 after a disconnect; a web failure code; the outcome of an upgrade run.
  virtual std::int32_t RC_STDCALL OnDone(std::uint32_t code) = 0;
  virtual std::int32_t RC_STDCALL OnWebProgress(relaycomms::rc_bool isPackage, std::uint32_t received,
                                                std::uint32_t expected) = 0;
  // Never called by the module.
  virtual std::int32_t RC_STDCALL OnReserved() = 0;
  // Filter deliveries; the first argument is always 0.
  virtual std::int32_t RC_STDCALL OnFilterMessage(std::uint32_t zero, std::uint32_t id, IXMLParser* message) = 0;
  virtual std::int32_t RC_STDCALL OnFilterConnect(std::uint32_t zero, std::uint32_t result) = 0;
  virtual std::int32_t RC_STDCALL OnFilterDisconnect(std::uint32_t zero, std::uint32_t value) = 0;

 protected:
  ~IRelayNotify() = default;
};

extern "C" {

// A message filter as the host hands it to SetFilter and
// SetFilterAndTakeQueue. The fields keep their order. On 32-bit the record
// is 336 bytes with the ids at offset 16; on 64-bit the callback pointer sits
// at its natural alignment, which moves the later fields by four bytes and
// makes the record 344 bytes (the trailing bytes are copied with the rest
// and not interpreted). nSize says how many bytes from the start are copied
// and may not exceed sizeof(FilterDescriptor).
struct FilterDescriptor {
  std::uint8_t bActive;  // non-zero: the filter takes part
  std::uint8_t pad1[3];
  std::uint32_t nSize;     // bytes to copy from offset 0
  IRelayNotify* pcNotify;  // called by ProcessFilter; may be null
  std::uint8_t bCatchAll;  // non-zero: every message and connection event
  std::uint8_t pad2[3];
  std::uint32_t dwIds[kFilterIdCount];  // ids taken; all 20 are compared
  std::uint8_t reserved[236 + sizeof(void*)];
};

}  // extern "C"

static_assert(offsetof(FilterDescriptor, nSize) == 4);
static_assert(offsetof(FilterDescriptor, pcNotify) == 8);
static_assert(offsetof(FilterDescriptor, bCatchAll) == 8 + sizeof(void*));
static_assert(offsetof(FilterDescriptor, dwIds) == 12 + sizeof(void*));
static_assert(sizeof(FilterDescriptor) == (sizeof(void*) == 4 ? 336 : 344),
              "the host shares the filter record's size");

class IRelayObject {
 public:
  virtual std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t RC_STDCALL AddRef() = 0;
  virtual std::uint32_t RC_STDCALL Release() = 0;
  virtual void RC_STDCALL SetNotify(IRelayNotify* notify) = 0;
  // Host names longer than 255 characters are refused.
  virtual std::uint32_t RC_STDCALL Connect(const char* host, std::uint32_t port) = 0;
  // A port from low up to but not including high, avoiding the previous one
  // when the range allows; high must be above low.
  virtual std::uint32_t RC_STDCALL ConnectRandomPort(const char* host, std::uint32_t low, std::uint32_t high) = 0;
  virtual void RC_STDCALL Disconnect() = 0;
  virtual relaycomms::rc_bool RC_STDCALL GetWebPage(const char* address, const char* postData,
                                                    const char* localFile, relaycomms::rc_bool retry,
                                                    relaycomms::rc_bool threaded) = 0;
  virtual relaycomms::rc_bool RC_STDCALL StartUpgrade(const char* baseFolder, const char* section,
                                                      const char* masterVersionAddress) = 0;
  virtual std::uint32_t RC_STDCALL GetProgress() = 0;
  virtual void RC_STDCALL SendText(std::uint32_t id, const char* text) = 0;
  virtual void RC_STDCALL SendXML(std::uint32_t id, IXMLParser* message, relaycomms::rc_bool withRootTag) = 0;
  virtual void RC_STDCALL PostLocalMessage(std::uint32_t id, IXMLParser* message) = 0;
  virtual void RC_STDCALL Reserved1() = 0;
  virtual std::uint32_t RC_STDCALL GetState() = 0;
  virtual std::uint32_t RC_STDCALL Reserved2() = 0;
  virtual void RC_STDCALL SetOption(std::uint8_t option) = 0;
  virtual IXMLParser* RC_STDCALL GetParser() = 0;
  // Tokens and paths longer than 255 characters are refused.
  virtual void RC_STDCALL AddSubstitution(const char* token, const char* path) = 0;
  // text must have room for kSubstitutionBufferSize bytes.
  virtual void RC_STDCALL ApplySubstitutions(char* text) = 0;
  virtual void RC_STDCALL SetFilter(std::int32_t index, const FilterDescriptor* filter) = 0;
  virtual void RC_STDCALL ProcessFilter(std::int32_t index) = 0;
  virtual void RC_STDCALL ClearFilter(std::int32_t index) = 0;
  virtual relaycomms::rc_bool RC_STDCALL IsIdleFor(std::uint32_t milliseconds) = 0;
  virtual relaycomms::rc_bool RC_STDCALL StartUpgradeEx(const char* baseFolder, const char* operatorSection,
                                                        const char* operatorMasterAddress,
                                                        const char* globalSection,
                                                        const char* globalMasterAddress,
                                                        ModuleListEntry* moduleList,
                                                        const char* globalFolderName) = 0;
  virtual void RC_STDCALL SetFilterAndTakeQueue(std::int32_t index, const FilterDescriptor* filter) = 0;

 protected:
  ~IRelayObject() = default;
};
