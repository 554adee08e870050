// Sessions, connections, options and closing on libcurl; the handle table
// itself is both systems' (platform/internet_handles.cpp).
#include "platform/posix/internet_internal.h"

namespace {

// Makes curl_global_init run once per process, however many threads open sessions.
std::once_flag g_curlInit;

}  // namespace

using namespace internet_detail;

DWORD InternetGetLastError() { return internet_handles::LastError(); }

BOOL InternetGetLastResponseInfoA(DWORD* error, LPSTR buffer, DWORD* length) {
  return internet_handles::LastResponseInfo(error, buffer, length);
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
  // libcurl takes an empty proxy string as "use no proxy", so letting one through would silently
  // connect directly.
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
  // A session has no parent; connections and requests are registered beneath the handle they were
  // opened from.
  return NewHandle(std::move(s), nullptr);
}

BOOL InternetSetOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD length) {
  return internet_handles::SetTimeoutOption(handle, option, buffer, length) ? TRUE : FALSE;
}

HINTERNET InternetConnectA(HINTERNET session, LPCSTR host, INTERNET_PORT port, LPCSTR user, LPCSTR password,
                           DWORD service, DWORD /*flags*/, std::uintptr_t /*context*/) {
  auto s = LookupAs<Session>(session, Kind::kSession);
  if (!s) return nullptr;
  auto c = std::make_shared<Connection>();
  if (!internet_handles::RecordConnection(*c, *c, *s, host, port, user, password, service)) return nullptr;
  // Keeps the session object alive for StartTransfer, which reads its agent and proxy settings,
  // even after the session's handle is closed.
  c->session = s;
  return NewHandle(std::move(c), session);
}

BOOL InternetCloseHandle(HINTERNET handle) {
  // A call in progress holds its own shared_ptr, so its object is destroyed only after that call
  // lets go.
  std::vector<std::shared_ptr<internet_handles::Object>> closing = internet_handles::TakeTree(handle);
  if (closing.empty()) return FALSE;
  // Outside the table's lock: waking a blocked call must not wait on it.
  for (auto& object : closing) {
    // Set before Cancel, so that a woken thread finds the flag already true; OnProgress and
    // InternetReadFile both test it.
    object->closed = true;
    static_cast<Object&>(*object).Cancel();
  }
  return TRUE;
}
