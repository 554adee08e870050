// Shared by the win32 internet_*.cpp files: the objects behind the handles.
//
// The module hands out its own handle numbers, never WinInet's: they are
// never reused, and each names an object that owns the WinInet handle and
// everything an asynchronous WinInet call may still write into after the
// caller has gone (the receive buffer, the body being sent).
//
// Every WinInet handle is opened asynchronously. A call waits for WinInet's
// completion on an event together with the object's stop event, in slices
// that also enforce the receive time-out: closing a handle or passing the
// time-out ends the wait at once on any Windows version, whether or not
// WinInet itself gives the blocked operation up (Wine's does not).
#pragma once

#ifdef _WIN32

#include "platform/win32.h"

#include <wininet.h>

#include "platform/internet_handles.h"
#include "platform/internet_header.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace internet_win32 {

using internet_handles::Kind;

struct Object : internet_handles::Object {
  explicit Object(Kind k);
  ~Object() override;

  HANDLE stop;  // manual-reset; set when the handle is closed

  // The WinInet handle. Taken and cleared under `realLock` by the closer, so
  // no call starts on a WinInet handle value that was already given back
  // (WinInet may hand the same value to a newer handle).
  std::mutex realLock;
  HINTERNET real = nullptr;
  // A WinInet handle of this object's own that `real` was opened from
  // (a request's connection); closed after it.
  HINTERNET realParent = nullptr;
};

struct Session : Object {
  Session() : Object(Kind::kSession) {}
};

struct Connection : Object, internet_handles::ConnectionTarget {
  Connection() : Object(Kind::kConnection) {}
  std::shared_ptr<Session> session;
};

using HeaderField = internet_header::Field;

struct Request : Object, internet_header::Response {
  Request();
  ~Request() override;

  std::shared_ptr<Connection> connection;
  std::uintptr_t id = 0;
  std::string verb;
  bool secure = false;

  // Only the thread inside a send, read or query uses what follows; the lock
  // keeps two such calls on one request from overlapping.
  std::mutex busy;
  std::string body;  // what WinInet sends; kept until the send completes

  // Completion of the asynchronous call in progress, from the status
  // callback (any thread).
  HANDLE done;  // auto-reset
  std::atomic<DWORD> asyncResult{0};
  std::atomic<DWORD> asyncError{0};
  std::atomic<bool> connected{false};
  std::atomic<std::uint64_t> lastActivityMs{0};

  // An asynchronous call was left pending (the wait was stopped or timed
  // out): WinInet may still finish it, so the request takes no new call.
  bool abandoned = false;
  DWORD abandonError = 0;

  // Response of the current send (the header's fields are the base's).
  bool sent = false;
  // Content-Length when the answer has one: WinInet (Wine's, at least)
  // takes a connection closed early for the end of the body.
  bool lengthKnown = false;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
  bool ended = false;

  // One receive buffer that WinInet fills; the caller's reads are served
  // from it.
  std::vector<char> buffer;
  DWORD bufferRead = 0;
  DWORD available = 0;
  std::size_t pos = 0;
  std::size_t size = 0;
};

// Handles and the last error (platform/internet_handles.h).
using internet_handles::LookupAs;
using internet_handles::Register;
using internet_handles::SetError;
using internet_handles::Unregister;
// Keeps the request alive for WinInet's callbacks until its handle closes.
void Watch(const std::shared_ptr<Request>& request);
void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD infoLength);
std::uint64_t NowMs();

// The error of a failed WinInet call mapped onto the module's numbers, with
// the system's words for it.
void SetWinInetError(DWORD error);

// Trust (internet_trust.cpp). Before a secure send: 0, or the error that
// fails it (the CA file cannot be read).
DWORD PrepareTrust(HINTERNET request, std::string* text);
// After the handshake: 0 when the chain leads to a system root or to a
// certificate of RELAYCOMMS_CA_FILE and names the host.
DWORD VerifyServer(HINTERNET request, const std::string& host, std::string* text);

}  // namespace internet_win32

#endif
