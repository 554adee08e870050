// Shared by the internet_*.cpp files only: the objects behind the handles.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/internet.h"
#include "platform/internet_handles.h"
#include "platform/internet_header.h"
#include "platform/internet_last_error.h"

namespace internet_detail {

using internet_handles::Kind;

struct Object : internet_handles::Object {
  explicit Object(Kind k) : internet_handles::Object(k) {}
  // Wakes a call that is blocked on this object; may run on any thread.
  virtual void Cancel() {}
};

struct Session : Object {
  Session() : Object(Kind::kSession) {}
  std::string agent;
  DWORD accessType = kInternetOpenPreconfig;
  std::string proxy;
  std::string proxyBypass;
};

struct Connection : Object, internet_handles::ConnectionTarget {
  Connection() : Object(Kind::kConnection) {}
  std::shared_ptr<Session> session;
};

struct Request : Object, internet_header::Response {
  Request();
  ~Request() override;
  void Cancel() override;

  std::shared_ptr<Connection> connection;
  std::string verb;
  std::string path;
  DWORD flags = 0;
  std::string accept;

  // Only the thread inside a send, read or query uses what follows; the lock
  // keeps two such calls on one request from overlapping.
  std::mutex busy;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string body;
  bool added = false;  // easy is in multi
  bool sent = false;   // a response header has arrived

  // Response of the current send (the header's fields are the base's).
  bool headersDone = false;
  bool transferDone = false;
  CURLcode result = CURLE_OK;
  char errorText[CURL_ERROR_SIZE] = {};  // libcurl's words for `result`
  bool paused = false;

  // At most one receive buffer of body bytes that the caller has not read.
  std::vector<char> pending;
  std::size_t pendingPos = 0;

  curl_off_t seenDown = 0;
  curl_off_t seenUp = 0;
  std::chrono::steady_clock::time_point lastActivity;
};

// Handles and the last error (platform/internet_handles.h).
inline HINTERNET NewHandle(std::shared_ptr<Object> object, HINTERNET parent) {
  return reinterpret_cast<HINTERNET>(internet_handles::Register(std::move(object), parent));
}
using internet_handles::LookupAs;
// Sets the error number with the text InternetGetLastResponseInfoA gives.
inline void SetLastError(DWORD error, const std::string& text) { internet_handles::SetError(error, text); }
// The error of a request whose transfer failed (or `error` when the failure
// was the caller's: a time-out, a closed handle), with libcurl's text.
void SetTransferError(const Request& r, DWORD error);

// Transfer (internet_transfer.cpp): drives the transfer until done() holds
// or the transfer has ended; returns 0, or an error number when the handle
// was closed, the data receive time-out passed or libcurl failed.
DWORD Pump(Request& r, const std::function<bool()>& done);
DWORD MapCurlError(CURLcode code);
// Sets up r.easy for the request as it stands and adds it to r.multi.
DWORD StartTransfer(Request& r, const char* headers, std::size_t headersLength, const void* body,
                    std::size_t bodyLength);

// TLS trust (internet_tls.cpp): adds the RELAYCOMMS_CA_FILE authorities.
void ConfigureTrust(CURL* easy);

}  // namespace internet_detail
