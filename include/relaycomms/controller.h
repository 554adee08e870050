// The host controller's interfaces as the module calls them. The controller
// library ("control/IScreenController.so" beside the host executable) exports
// GetObjectController; the module uses three operations of the controller and
// two of its log sink, at these positions of their tables.
#pragma once

#include <cstdint>

#include "relaycomms/types.h"

class IXMLParser;  // the XML parser object's interface (relaycomms/xml.h)

class CEncrypt;  // the keyed settings store, object kind 2 (relaycomms/settings.h)

class ILogSink {
 public:
  virtual std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t RC_STDCALL AddRef() = 0;
  virtual std::uint32_t RC_STDCALL Release() = 0;
  // Takes one line of text at a level; the text carries its own line feed.
  virtual std::int32_t RC_STDCALL WriteText(std::uint32_t level, const char* text) = 0;
  // Takes a whole XML message at a level.
  virtual std::int32_t RC_STDCALL WriteXml(std::uint32_t level, IXMLParser* message) = 0;

 protected:
  ~ILogSink() = default;
};

class IScreenController {
 public:
  virtual std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t RC_STDCALL AddRef() = 0;
  virtual std::uint32_t RC_STDCALL Release() = 0;
  // Kind 2 gives a new CEncrypt settings object (the second argument is 1),
  // or null.
  virtual void* RC_STDCALL CreateObject(std::uint32_t kind, std::uint32_t arg) = 0;
  virtual std::int32_t RC_STDCALL DestroyObject(void* object, std::uint32_t kind) = 0;
  virtual ILogSink* RC_STDCALL GetLogSink() = 0;

 protected:
  ~IScreenController() = default;
};

extern "C" {
typedef IScreenController*(RC_CDECL* GetObjectControllerFn)();
}

// The controller's log hook, for hosts and tests: sees every WriteText call
// with its level and exact text, and every WriteXml call with the message's
// compact XML text, whatever the log settings write. Installed through the
// controller's export "SetControllerLogCallback" (null removes it); the
// export returns the previous callback. Calls come from any thread.
extern "C" {
typedef void(RC_CDECL* ControllerLogCallbackFn)(std::uint32_t level, const char* text, void* context);
typedef ControllerLogCallbackFn(RC_CDECL* SetControllerLogCallbackFn)(ControllerLogCallbackFn callback,
                                                                      void* context);
}
