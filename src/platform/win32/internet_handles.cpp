// Handles, sessions, connections, options and closing on WinInet.
#ifdef _WIN32

#include <cstring>
#include <unordered_map>

#include "platform/win32/internet_objects.h"
#include "platform/win32/internet_win32.h"

namespace internet_win32 {

namespace {

// Requests whose WinInet handle may still call back, by handle number.
struct Watched {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Request>> requests;
};

Watched& TheWatched() {
  static Watched* watched = new Watched;  // never destroyed: callbacks may come late
  return *watched;
}

DWORD MapWinInetError(DWORD error) {
  switch (error) {
    case ERROR_INTERNET_INVALID_CA:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    case ERROR_INTERNET_SEC_CERT_ERRORS:
    case ERROR_INTERNET_SEC_CERT_NO_REV:
    case ERROR_INTERNET_SEC_CERT_REV_FAILED:
    case ERROR_INTERNET_SEC_CERT_REVOKED:
    case ERROR_INTERNET_SEC_INVALID_CERT: return kSecureFailure;
    case ERROR_INTERNET_INCORRECT_HANDLE_STATE:
    case ERROR_INTERNET_INCORRECT_HANDLE_TYPE:
    case ERROR_INTERNET_OPERATION_CANCELLED:
    case ERROR_INTERNET_TIMEOUT:
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
    case ERROR_INTERNET_CANNOT_CONNECT:
    case ERROR_INTERNET_CONNECTION_ABORTED:
    case ERROR_INTERNET_CONNECTION_RESET:
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
    case ERROR_HTTP_INVALID_SERVER_RESPONSE:
    case ERROR_INTERNET_INVALID_URL:
    case ERROR_INTERNET_UNRECOGNIZED_SCHEME: return error;
    case 0: return kInternal;
    default: return error;
  }
}

std::string SystemWords(DWORD error) {
  char text[512] = "";
  DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     GetModuleHandleA("wininet.dll"), error, 0, text, sizeof text, nullptr);
  while (n && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
  return std::string(text, n);
}

}  // namespace

Object::Object(Kind k) : internet_handles::Object(k), stop(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

Object::~Object() {
  if (real) InternetCloseHandle(real);
  if (realParent) InternetCloseHandle(realParent);
  if (stop) CloseHandle(stop);
}

std::uint64_t NowMs() { return GetTickCount64(); }

void SetWinInetError(DWORD error) {
  DWORD mapped = MapWinInetError(error);
  std::string words = error ? SystemWords(error) : std::string();
  // Where WinInet's number was folded into a broader one, say which it was.
  if (mapped != error) words = "WinInet error " + std::to_string(error) + (words.empty() ? "" : ": " + words);
  SetError(mapped, words);
}

void Watch(const std::shared_ptr<Request>& request) {
  Watched& w = TheWatched();
  std::lock_guard<std::mutex> guard(w.lock);
  w.requests[request->id] = request;
}

void CALLBACK StatusCallback(HINTERNET /*handle*/, DWORD_PTR context, DWORD status, void* info,
                             DWORD /*infoLength*/) {
  std::shared_ptr<Request> request;
  {
    Watched& w = TheWatched();
    std::lock_guard<std::mutex> guard(w.lock);
    auto it = w.requests.find(static_cast<std::uintptr_t>(context));
    if (it == w.requests.end()) return;
    request = it->second;
    // The last word WinInet says about a handle: nothing can write into the
    // request's buffers after it.
    if (status == INTERNET_STATUS_HANDLE_CLOSING) w.requests.erase(it);
  }
  switch (status) {
    case INTERNET_STATUS_REQUEST_COMPLETE: {
      const auto* result = static_cast<const INTERNET_ASYNC_RESULT*>(info);
      request->asyncResult = result ? static_cast<DWORD>(result->dwResult) : FALSE;
      request->asyncError = result ? result->dwError : ERROR_INTERNET_INTERNAL_ERROR;
      request->lastActivityMs = NowMs();
      SetEvent(request->done);
      break;
    }
    case INTERNET_STATUS_CONNECTED_TO_SERVER:
      request->connected = true;
      request->lastActivityMs = NowMs();
      break;
    case INTERNET_STATUS_REQUEST_SENT:
    case INTERNET_STATUS_RECEIVING_RESPONSE:
    case INTERNET_STATUS_RESPONSE_RECEIVED: request->lastActivityMs = NowMs(); break;
    default: break;
  }
}

void* OpenSession(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass) {
  if (accessType != INTERNET_OPEN_TYPE_PRECONFIG && accessType != INTERNET_OPEN_TYPE_DIRECT &&
      accessType != INTERNET_OPEN_TYPE_PROXY) {
    SetError(kInvalidParameter);
    return nullptr;
  }
  if (accessType == INTERNET_OPEN_TYPE_PROXY && (!proxy || !*proxy)) {
    SetError(kInvalidParameter);
    return nullptr;
  }
  bool named = accessType == INTERNET_OPEN_TYPE_PROXY;
  HINTERNET real = InternetOpenA(agent ? agent : "", accessType, named ? proxy : nullptr,
                                 named && proxyBypass && *proxyBypass ? proxyBypass : nullptr,
                                 INTERNET_FLAG_ASYNC);
  if (!real) {
    SetWinInetError(GetLastError());
    return nullptr;
  }
  InternetSetStatusCallbackA(real, &StatusCallback);
  auto s = std::make_shared<Session>();
  s->real = real;
  return reinterpret_cast<void*>(Register(std::move(s), nullptr));
}

BOOL SetOption(void* handle, DWORD option, void* buffer, DWORD length) {
  auto object =
      std::static_pointer_cast<Object>(internet_handles::SetTimeoutOption(handle, option, buffer, length));
  if (!object) return FALSE;
  // The layer keeps the time-outs itself and enforces them in its waits; the
  // WinInet handle gets them too, as a second bound where they work.
  DWORD value;
  std::memcpy(&value, buffer, sizeof value);
  std::lock_guard<std::mutex> guard(object->realLock);
  if (object->real) InternetSetOptionA(object->real, option, &value, sizeof value);
  return TRUE;
}

void* Connect(void* session, LPCSTR host, WORD port, LPCSTR user, LPCSTR password, DWORD service) {
  auto s = LookupAs<Session>(session, Kind::kSession);
  if (!s) return nullptr;
  auto c = std::make_shared<Connection>();
  if (!internet_handles::RecordConnection(*c, *c, *s, host, port, user, password, service)) return nullptr;
  c->session = s;
  // Nothing is opened in WinInet yet: each request opens its own WinInet
  // connection, on the port its scheme asks for when the port is 0.
  return reinterpret_cast<void*>(Register(std::move(c), session));
}

BOOL Close(void* handle) {
  std::vector<std::shared_ptr<internet_handles::Object>> closing = internet_handles::TakeTree(handle);
  if (closing.empty()) return FALSE;
  // Children before parents: closing a parent in WinInet closes its children
  // too, and their handle values must not be closed a second time.
  for (auto it = closing.rbegin(); it != closing.rend(); ++it) {
    Object& o = static_cast<Object&>(**it);
    o.closed = true;
    SetEvent(o.stop);
    HINTERNET real, realParent;
    {
      std::lock_guard<std::mutex> guard(o.realLock);
      real = o.real;
      realParent = o.realParent;
      o.real = o.realParent = nullptr;
    }
    if (real) InternetCloseHandle(real);
    if (realParent) InternetCloseHandle(realParent);
  }
  return TRUE;
}

DWORD LastError() { return internet_handles::LastError(); }

BOOL LastResponseInfo(DWORD* error, LPSTR buffer, DWORD* length) {
  return internet_handles::LastResponseInfo(error, buffer, length);
}

}  // namespace internet_win32

#endif
