// The internet layer's calls as carried out on WinInet. They take and give
// only plain Windows types, so that the file defining the module's own
// InternetOpenA & co. (internet_api.cpp) never sees <wininet.h>, whose
// declarations of the same names it would clash with.
#pragma once

#include "platform/win32.h"

namespace internet_win32 {

// Error numbers this layer gives of its own accord; internet_api.cpp checks
// them against the module's interface.
enum : DWORD {
  kInvalidHandle = 6,
  kInvalidParameter = 87,
  kInsufficientBuffer = 122,
  kTimeout = 12002,
  kInternal = 12004,
  kInvalidOption = 12009,
  kCancelled = 12017,
  kIncorrectHandleType = 12018,
  kIncorrectHandleState = 12019,
  kConnectionAborted = 12030,
  kHeaderNotFound = 12150,
  kInvalidServerResponse = 12152,
  kInvalidHeader = 12153,
  kSecureFailure = 12175,
};

void* OpenSession(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass);
BOOL SetOption(void* handle, DWORD option, void* buffer, DWORD length);
void* Connect(void* session, LPCSTR host, WORD port, LPCSTR user, LPCSTR password, DWORD service);
void* OpenRequest(void* connection, LPCSTR verb, LPCSTR path, LPCSTR* acceptTypes, DWORD flags);
BOOL Send(void* request, LPCSTR headers, DWORD headersLength, const void* body, DWORD bodyLength);
BOOL Query(void* request, DWORD query, void* buffer, DWORD* length, DWORD* index);
BOOL Read(void* request, void* buffer, DWORD toRead, DWORD* read);
BOOL Close(void* handle);
DWORD LastError();
BOOL LastResponseInfo(DWORD* error, LPSTR buffer, DWORD* length);

}  // namespace internet_win32
