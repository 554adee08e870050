// The module's internet interface on Windows: each call hands over to the
// WinInet-based layer, except address splitting, which is the module's own
// parser on every system so that addresses mean the same everywhere.
#ifdef _WIN32

#include "platform/internet.h"
#include "platform/internet_last_error.h"
#include "platform/win32/internet_win32.h"

namespace w = internet_win32;

static_assert(w::kInvalidHandle == kErrorInvalidHandle && w::kInvalidParameter == kErrorInvalidParameter &&
              w::kInsufficientBuffer == kErrorInsufficientBuffer && w::kTimeout == kInternetErrorTimeout &&
              w::kInternal == kInternetErrorInternal && w::kInvalidOption == kInternetErrorInvalidOption &&
              w::kCancelled == kInternetErrorCancelled &&
              w::kIncorrectHandleType == kInternetErrorIncorrectHandleType &&
              w::kIncorrectHandleState == kInternetErrorIncorrectHandleState &&
              w::kConnectionAborted == kInternetErrorConnectionAborted &&
              w::kHeaderNotFound == kHttpErrorHeaderNotFound &&
              w::kInvalidServerResponse == kHttpErrorInvalidServerResponse &&
              w::kInvalidHeader == kHttpErrorInvalidHeader && w::kSecureFailure == kInternetErrorSecureFailure);

HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass, DWORD /*flags*/) {
  return w::OpenSession(agent, accessType, proxy, proxyBypass);
}

BOOL InternetSetOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD length) {
  return w::SetOption(handle, option, buffer, length);
}

HINTERNET InternetConnectA(HINTERNET session, LPCSTR host, INTERNET_PORT port, LPCSTR user, LPCSTR password,
                           DWORD service, DWORD /*flags*/, std::uintptr_t /*context*/) {
  return w::Connect(session, host, port, user, password, service);
}

HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR path, LPCSTR /*version*/,
                           LPCSTR /*referrer*/, LPCSTR* acceptTypes, DWORD flags, std::uintptr_t /*context*/) {
  return w::OpenRequest(connection, verb, path, acceptTypes, flags);
}

BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, const void* body,
                      DWORD bodyLength) {
  return w::Send(request, headers, headersLength, body, bodyLength);
}

BOOL HttpQueryInfoA(HINTERNET request, DWORD query, void* buffer, DWORD* length, DWORD* index) {
  return w::Query(request, query, buffer, length, index);
}

BOOL InternetReadFile(HINTERNET request, void* buffer, DWORD toRead, DWORD* read) {
  return w::Read(request, buffer, toRead, read);
}

BOOL InternetCloseHandle(HINTERNET handle) { return w::Close(handle); }

DWORD InternetGetLastError() { return w::LastError(); }

BOOL InternetGetLastResponseInfoA(DWORD* error, LPSTR buffer, DWORD* length) {
  return w::LastResponseInfo(error, buffer, length);
}

// WinInet sets itself up when its DLL is loaded and keeps no per-thread
// state a thread must hand back.
void InternetInitialize() {}
void InternetEndThread() {}

#endif
