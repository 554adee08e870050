// The HTTP client's handles, the same on both systems: opaque numbers that
// are never reused, mapped to shared objects, so that a handle closed on one
// thread stays alive for a call still running on another and a closed
// handle can never name a newer object. Also the thread's last error and
// the time-out options. Only plain Windows types here, so that the WinInet
// side can include it beside <wininet.h>.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace internet_handles {

enum class Kind { kSession, kConnection, kRequest };

// What a handle names; each system's session, connection and request derive
// from it.
struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const Kind kind;
  std::atomic<bool> closed{false};
  std::atomic<DWORD> connectTimeoutMs{60000};
  std::atomic<DWORD> receiveTimeoutMs{60000};
  std::vector<std::uintptr_t> children;  // guarded by the table's lock
};

// What InternetConnectA records for a connection. Nothing is opened yet:
// port 0 asks for the default of the scheme each request names.
struct ConnectionTarget {
  std::string host;
  WORD port = 0;
  std::string user;
  std::string password;
  DWORD service = 3;  // HTTP
};

// Checks InternetConnectA's service (false with the error set unless HTTP
// or FTP) and records its arguments, the connection taking the session's
// time-outs.
bool RecordConnection(Object& connection, ConnectionTarget& target, const Object& session, LPCSTR host, WORD port,
                      LPCSTR user, LPCSTR password, DWORD service);

// A new handle for the object, recorded as a child of `parent` (null for a
// session).
std::uintptr_t Register(std::shared_ptr<Object> object, void* parent);
void Unregister(std::uintptr_t id);
// The object of the kind asked for, or null with the error set
// (kErrorInvalidHandle, kInternetErrorIncorrectHandleType).
std::shared_ptr<Object> Lookup(void* handle, Kind kind);
template <class T>
std::shared_ptr<T> LookupAs(void* handle, Kind kind) {
  return std::static_pointer_cast<T>(Lookup(handle, kind));
}
// Takes the handle and every handle opened from it off the table, each
// parent before its children. Empty, with kErrorInvalidHandle set, when the
// handle is not open.
std::vector<std::shared_ptr<Object>> TakeTree(void* handle);

// InternetSetOptionA on any handle: the connect time-out, or the receive
// and data receive time-outs (one value). Null with the error set, or the
// object, for the system to pass the value on.
std::shared_ptr<Object> SetTimeoutOption(void* handle, DWORD option, const void* buffer, DWORD length);

// The calling thread's last error and the text InternetGetLastResponseInfoA
// gives with it.
void SetError(DWORD error);
void SetError(DWORD error, const std::string& text);
DWORD LastError();
BOOL LastResponseInfo(DWORD* error, LPSTR buffer, DWORD* length);

}  // namespace internet_handles
