// Handles, sessions, connections, options and closing on WinInet.
#ifdef _WIN32

#include <cstring>
#include <unordered_map>

#include "platform/internet_last_error.h"
#include "platform/win32/internet_objects.h"
#include "platform/win32/internet_win32.h"

namespace internet_win32 {

namespace {

struct Registry {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects;
  // Requests whose WinInet handle may still call back, by handle number.
  std::unordered_map<std::uintptr_t, std::shared_ptr<Request>> watched;
  std::uintptr_t next = 0x10000;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: callbacks may come late
  return *registry;
}

thread_local DWORD t_lastError = 0;
thread_local std::string t_lastErrorText;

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

Object::Object(Kind k) : kind(k), stop(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

Object::~Object() {
  if (real) InternetCloseHandle(real);
  if (realParent) InternetCloseHandle(realParent);
  if (stop) CloseHandle(stop);
}

std::uint64_t NowMs() { return GetTickCount64(); }

void SetError(DWORD error) {
  t_lastError = error;
  t_lastErrorText.clear();
}

void SetError(DWORD error, const std::string& text) {
  t_lastError = error;
  t_lastErrorText = text;
}

void SetWinInetError(DWORD error) {
  DWORD mapped = MapWinInetError(error);
  std::string words = error ? SystemWords(error) : std::string();
  // Where WinInet's number was folded into a broader one, say which it was.
  if (mapped != error) words = "WinInet error " + std::to_string(error) + (words.empty() ? "" : ": " + words);
  SetError(mapped, words);
}

std::uintptr_t Register(std::shared_ptr<Object> object, void* parent) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  std::uintptr_t id = r.next;
  r.next += 0x10;
  if (parent) {
    auto it = r.objects.find(reinterpret_cast<std::uintptr_t>(parent));
    if (it != r.objects.end()) it->second->children.push_back(id);
  }
  r.objects.emplace(id, std::move(object));
  return id;
}

void Unregister(std::uintptr_t id) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.objects.erase(id);
}

std::shared_ptr<Object> Lookup(void* handle, Kind kind) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == r.objects.end()) {
    SetError(kInvalidHandle);
    return nullptr;
  }
  if (it->second->kind != kind) {
    SetError(kIncorrectHandleType);
    return nullptr;
  }
  return it->second;
}

void Watch(const std::shared_ptr<Request>& request) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.watched[request->id] = request;
}

void CALLBACK StatusCallback(HINTERNET /*handle*/, DWORD_PTR context, DWORD status, void* info,
                             DWORD /*infoLength*/) {
  std::shared_ptr<Request> request;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.watched.find(static_cast<std::uintptr_t>(context));
    if (it == r.watched.end()) return;
    request = it->second;
    // The last word WinInet says about a handle: nothing can write into the
    // request's buffers after it.
    if (status == INTERNET_STATUS_HANDLE_CLOSING) r.watched.erase(it);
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
  std::shared_ptr<Object> object;
  for (Kind k : {Kind::kSession, Kind::kConnection, Kind::kRequest})
    if ((object = Lookup(handle, k))) break;
  if (!object) {
    SetError(kInvalidHandle);
    return FALSE;
  }
  if (option != INTERNET_OPTION_CONNECT_TIMEOUT && option != INTERNET_OPTION_RECEIVE_TIMEOUT &&
      option != INTERNET_OPTION_DATA_RECEIVE_TIMEOUT) {
    SetError(kInvalidOption);
    return FALSE;
  }
  if (!buffer || length < sizeof(DWORD)) {
    SetError(kInvalidParameter);
    return FALSE;
  }
  DWORD value;
  std::memcpy(&value, buffer, sizeof value);
  // The layer keeps the time-outs itself and enforces them in its waits; the
  // WinInet handle gets them too, as a second bound where they work.
  if (option == INTERNET_OPTION_CONNECT_TIMEOUT)
    object->connectTimeoutMs = value;
  else
    object->receiveTimeoutMs = value;
  std::lock_guard<std::mutex> guard(object->realLock);
  if (object->real) InternetSetOptionA(object->real, option, &value, sizeof value);
  return TRUE;
}

void* Connect(void* session, LPCSTR host, WORD port, LPCSTR user, LPCSTR password, DWORD service) {
  auto s = LookupAs<Session>(session, Kind::kSession);
  if (!s) return nullptr;
  if (service != INTERNET_SERVICE_HTTP && service != INTERNET_SERVICE_FTP) {
    SetError(kInvalidParameter);
    return nullptr;
  }
  auto c = std::make_shared<Connection>();
  c->session = s;
  c->host = host ? host : "";
  c->port = port;
  c->user = user ? user : "";
  c->password = password ? password : "";
  c->service = service;
  c->connectTimeoutMs = s->connectTimeoutMs.load();
  c->receiveTimeoutMs = s->receiveTimeoutMs.load();
  // Nothing is opened in WinInet yet: each request opens its own WinInet
  // connection, on the port its scheme asks for when the port is 0.
  return reinterpret_cast<void*>(Register(std::move(c), session));
}

BOOL Close(void* handle) {
  std::vector<std::shared_ptr<Object>> closing;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    std::vector<std::uintptr_t> ids{reinterpret_cast<std::uintptr_t>(handle)};
    if (!r.objects.count(ids[0])) {
      SetError(kInvalidHandle);
      return FALSE;
    }
    while (!ids.empty()) {
      std::uintptr_t id = ids.back();
      ids.pop_back();
      auto it = r.objects.find(id);
      if (it == r.objects.end()) continue;  // already closed on its own
      ids.insert(ids.end(), it->second->children.begin(), it->second->children.end());
      closing.push_back(std::move(it->second));
      r.objects.erase(it);
    }
  }
  // Children before parents: closing a parent in WinInet closes its children
  // too, and their handle values must not be closed a second time.
  for (auto it = closing.rbegin(); it != closing.rend(); ++it) {
    Object& o = **it;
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

DWORD LastError() { return t_lastError; }

BOOL LastResponseInfo(DWORD* error, LPSTR buffer, DWORD* length) {
  if (!length) return FALSE;
  if (error) *error = t_lastError;
  const std::string text = t_lastErrorText;
  if (!buffer || *length <= text.size()) {
    *length = static_cast<DWORD>(text.size() + 1);
    t_lastError = kInsufficientBuffer;
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<DWORD>(text.size());
  return TRUE;
}

}  // namespace internet_win32

namespace internet_detail {

void SetLastError(DWORD error) { internet_win32::SetError(error); }

}  // namespace internet_detail

#endif
