// Handles: opaque numbers mapped to shared objects, so a handle closed on one
// thread stays alive for a call still running on another, and a closed
// handle can never name a newer object.
#include <cstring>
#include <unordered_map>

#include "platform/posix/internet_internal.h"

namespace internet_detail {

namespace {

struct Registry {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects;
  std::uintptr_t next = 0x10000;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: handles may outlive main
  return *registry;
}

thread_local DWORD t_lastError = 0;
thread_local std::string t_lastErrorText;

std::once_flag g_curlInit;

}  // namespace

void SetLastError(DWORD error) {
  t_lastError = error;
  t_lastErrorText.clear();
}

void SetLastError(DWORD error, const std::string& text) {
  t_lastError = error;
  t_lastErrorText = text;
}

HINTERNET Register(std::shared_ptr<Object> object, HINTERNET parent) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  std::uintptr_t id = r.next;
  r.next += 0x10;
  if (parent) {
    auto it = r.objects.find(reinterpret_cast<std::uintptr_t>(parent));
    if (it != r.objects.end()) it->second->children.push_back(id);
  }
  r.objects.emplace(id, std::move(object));
  return reinterpret_cast<HINTERNET>(id);
}

std::shared_ptr<Object> Lookup(HINTERNET handle, Kind kind) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == r.objects.end()) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  if (it->second->kind != kind) {
    SetLastError(kInternetErrorIncorrectHandleType);
    return nullptr;
  }
  return it->second;
}

}  // namespace internet_detail

using namespace internet_detail;

DWORD InternetGetLastError() { return t_lastError; }

BOOL InternetGetLastResponseInfoA(DWORD* error, LPSTR buffer, DWORD* length) {
  if (!length) return FALSE;
  if (error) *error = t_lastError;
  const std::string text = t_lastErrorText;
  if (!buffer || *length <= text.size()) {
    *length = static_cast<DWORD>(text.size() + 1);
    t_lastError = kErrorInsufficientBuffer;
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<DWORD>(text.size());
  return TRUE;
}

void InternetInitialize() {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass, DWORD /*flags*/) {
  if (accessType != kInternetOpenPreconfig && accessType != kInternetOpenDirect &&
      accessType != kInternetOpenProxy) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  if (accessType == kInternetOpenProxy && (!proxy || !*proxy)) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  InternetInitialize();
  auto s = std::make_shared<Session>();
  s->agent = agent ? agent : "";
  s->accessType = accessType;
  if (accessType == kInternetOpenProxy) {
    s->proxy = proxy;
    s->proxyBypass = proxyBypass ? proxyBypass : "";
  }
  return Register(std::move(s), nullptr);
}

BOOL InternetSetOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD length) {
  std::shared_ptr<Object> object;
  for (Kind k : {Kind::kSession, Kind::kConnection, Kind::kRequest})
    if ((object = Lookup(handle, k))) break;
  if (!object) {
    SetLastError(kErrorInvalidHandle);
    return FALSE;
  }
  if (option != kInternetOptionConnectTimeout && option != kInternetOptionReceiveTimeout &&
      option != kInternetOptionDataReceiveTimeout) {
    SetLastError(kInternetErrorInvalidOption);
    return FALSE;
  }
  if (!buffer || length < sizeof(DWORD)) {
    SetLastError(kErrorInvalidParameter);
    return FALSE;
  }
  DWORD value;
  std::memcpy(&value, buffer, sizeof value);
  if (option == kInternetOptionConnectTimeout)
    object->connectTimeoutMs = value;
  else
    object->receiveTimeoutMs = value;
  return TRUE;
}

HINTERNET InternetConnectA(HINTERNET session, LPCSTR host, INTERNET_PORT port, LPCSTR user, LPCSTR password,
                           DWORD service, DWORD /*flags*/, std::uintptr_t /*context*/) {
  auto s = LookupAs<Session>(session, Kind::kSession);
  if (!s) return nullptr;
  if (service != kInternetServiceHttp && service != kInternetServiceFtp) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto c = std::make_shared<Connection>();
  c->session = s;
  c->host = host ? host : "";
  // Port 0 asks for the service's default; the request's scheme decides it.
  c->port = port;
  c->user = user ? user : "";
  c->password = password ? password : "";
  c->service = service;
  c->connectTimeoutMs = s->connectTimeoutMs.load();
  c->receiveTimeoutMs = s->receiveTimeoutMs.load();
  return Register(std::move(c), session);
}

BOOL InternetCloseHandle(HINTERNET handle) {
  std::vector<std::shared_ptr<Object>> closing;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    std::vector<std::uintptr_t> ids{reinterpret_cast<std::uintptr_t>(handle)};
    if (!r.objects.count(ids[0])) {
      SetLastError(kErrorInvalidHandle);
      return FALSE;
    }
    // Children first come off the registry with their parent.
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
  // Outside the registry lock: waking a blocked call must not wait on it.
  for (auto& object : closing) {
    object->closed = true;
    object->Cancel();
  }
  return TRUE;
}
