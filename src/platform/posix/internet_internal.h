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
#include "platform/internet_header.h"

namespace internet_detail {

enum class Kind { kSession, kConnection, kRequest };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  // Wakes a call that is blocked on this object; may run on any thread.
  virtual void Cancel() {}

  const Kind kind;
  std::atomic<bool> closed{false};
  std::atomic<DWORD> connectTimeoutMs{60000};
  std::atomic<DWORD> receiveTimeoutMs{60000};
  std::vector<std::uintptr_t> children;  // guarded by the registry lock
};

struct Session : Object {
  Session() : Object(Kind::kSession) {}
  std::string agent;
  DWORD accessType = kInternetOpenPreconfig;
  std::string proxy;
  std::string proxyBypass;
};

struct Connection : Object {
  Connection() : Object(Kind::kConnection) {}
  std::shared_ptr<Session> session;
  std::string host;
  INTERNET_PORT port = 0;
  std::string user;
  std::string password;
  DWORD service = kInternetServiceHttp;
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

// Handle registry (internet_handles.cpp).
HINTERNET Register(std::shared_ptr<Object> object, HINTERNET parent);
std::shared_ptr<Object> Lookup(HINTERNET handle, Kind kind);
void SetLastError(DWORD error);
// Sets the error number with the text InternetGetLastResponseInfoA gives.
void SetLastError(DWORD error, const std::string& text);
// The error of a request whose transfer failed (or `error` when the failure
// was the caller's: a time-out, a closed handle), with libcurl's text.
void SetTransferError(const Request& r, DWORD error);

template <class T>
std::shared_ptr<T> LookupAs(HINTERNET handle, Kind kind) {
  return std::static_pointer_cast<T>(Lookup(handle, kind));
}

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
