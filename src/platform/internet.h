// The module's HTTP client: sessions, connections and requests behind opaque
// handles, built on libcurl's multi interface so that the caller pulls the
// body in small reads.
//
// What the calls guarantee:
// - A session records the agent name and the proxy choice; a connection
//   records the host, port and credentials; a request records the verb, path
//   and flags. Nothing touches the network before HttpSendRequestA, which
//   connects, sends the request and returns once the final response header
//   has arrived. The body is then read with InternetReadFile; the transfer
//   holds at most one receive buffer of unread data (a bounded amount).
// - Only http and https are spoken (the scheme follows INTERNET_FLAG_SECURE),
//   and redirects are never followed: a 3xx answer is handed to the caller.
// - HTTPS verifies the server's certificate chain and host name against the
//   system's trusted authorities plus, when RELAYCOMMS_CA_FILE names a PEM
//   file, the authorities in that file. An unreadable file fails every HTTPS
//   request rather than silently trusting less or more than asked.
// - A session opened with kInternetOpenPreconfig uses the proxy environment
//   (http_proxy, https_proxy, all_proxy, no_proxy).
// - The data receive time-out (default 60000 ms) bounds how long a send or a
//   read waits without a single byte arriving; it ends with
//   kInternetErrorTimeout.
// - Any thread may close any handle. Closing a handle also closes the
//   handles opened from it, and a call blocked on one of them returns at once
//   with kInternetErrorCancelled. Handle values are never reused, so a stale
//   handle is reported as invalid rather than reaching another transfer.
// - Every failing call returns FALSE or null and leaves an error number for
//   InternetGetLastError on the calling thread.
#pragma once

#include <cstdint>

#include "platform/win32.h"

using HINTERNET = void*;
using INTERNET_PORT = WORD;

// Session access types.
constexpr DWORD kInternetOpenPreconfig = 0;  // proxies from the environment
constexpr DWORD kInternetOpenDirect = 1;     // never a proxy
constexpr DWORD kInternetOpenProxy = 3;      // the proxy named in InternetOpenA

// Services of InternetConnectA.
constexpr DWORD kInternetServiceFtp = 1;
constexpr DWORD kInternetServiceHttp = 3;

// Options of InternetSetOptionA (each a DWORD of milliseconds; 0 or INFINITE
// means no limit). Handles inherit their parent's values when they are
// opened.
constexpr DWORD kInternetOptionConnectTimeout = 2;
constexpr DWORD kInternetOptionReceiveTimeout = 6;
constexpr DWORD kInternetOptionDataReceiveTimeout = 8;

// Request flags of HttpOpenRequestA. Only kInternetFlagSecure and
// kInternetFlagPragmaNoCache change what is sent; the others describe what
// this client always does (no cache, no prompts) and are accepted.
constexpr DWORD kInternetFlagSecure = 0x00800000;
constexpr DWORD kInternetFlagKeepConnection = 0x00400000;
constexpr DWORD kInternetFlagNoCacheWrite = 0x04000000;
constexpr DWORD kInternetFlagPragmaNoCache = 0x00000100;
constexpr DWORD kInternetFlagNoUi = 0x00000200;
constexpr DWORD kInternetFlagIgnoreRedirectToHttp = 0x00008000;
constexpr DWORD kInternetFlagIgnoreRedirectToHttps = 0x00004000;

// Queries of HttpQueryInfoA; kHttpQueryFlagNumber returns a DWORD instead
// of text.
constexpr DWORD kHttpQueryContentType = 1;
constexpr DWORD kHttpQueryContentLength = 5;
constexpr DWORD kHttpQueryVersion = 18;
constexpr DWORD kHttpQueryStatusCode = 19;
constexpr DWORD kHttpQueryStatusText = 20;
constexpr DWORD kHttpQueryRawHeadersCrlf = 22;
constexpr DWORD kHttpQueryLocation = 33;
constexpr DWORD kHttpQueryContentRange = 53;
constexpr DWORD kHttpQueryCustom = 65535;  // the header name is in the buffer
constexpr DWORD kHttpQueryFlagNumber = 0x20000000;

// Error numbers left by failing calls.
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kInternetErrorTimeout = 12002;
constexpr DWORD kInternetErrorInternal = 12004;
constexpr DWORD kInternetErrorInvalidUrl = 12005;
constexpr DWORD kInternetErrorUnrecognizedScheme = 12006;
constexpr DWORD kInternetErrorNameNotResolved = 12007;
constexpr DWORD kInternetErrorInvalidOption = 12009;
constexpr DWORD kInternetErrorCancelled = 12017;
constexpr DWORD kInternetErrorIncorrectHandleType = 12018;
constexpr DWORD kInternetErrorIncorrectHandleState = 12019;
constexpr DWORD kInternetErrorCannotConnect = 12029;
constexpr DWORD kInternetErrorConnectionAborted = 12030;
constexpr DWORD kInternetErrorConnectionReset = 12031;
constexpr DWORD kHttpErrorHeaderNotFound = 12150;
constexpr DWORD kHttpErrorInvalidServerResponse = 12152;
constexpr DWORD kHttpErrorInvalidHeader = 12153;
constexpr DWORD kInternetErrorSecurityChannel = 12157;
constexpr DWORD kInternetErrorSecureFailure = 12175;

// Scheme numbers of URL_COMPONENTSA::nScheme.
enum INTERNET_SCHEME : std::int32_t {
  kSchemeUnknown = -1,
  kSchemeFtp = 1,
  kSchemeHttp = 3,
  kSchemeHttps = 4,
  kSchemeFile = 5,
};

// The parts of an address. For each part: a buffer and its size in bytes
// going in (the part is copied there, NUL-terminated, and the length becomes
// the number of characters), or a null buffer with a non-zero length (the
// pointer is set into the address itself and the length to the part's
// length), or a length of 0 (the part is not wanted).
struct URL_COMPONENTSA {
  DWORD dwStructSize;
  LPSTR lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  LPSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;  // the address's port, or the scheme's default
  LPSTR lpszUserName;
  DWORD dwUserNameLength;
  LPSTR lpszPassword;
  DWORD dwPasswordLength;
  LPSTR lpszUrlPath;  // from the first "/" after the host, without the query
  DWORD dwUrlPathLength;
  LPSTR lpszExtraInfo;  // from the first "?" or "#", that character included
  DWORD dwExtraInfoLength;
};

HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass, DWORD flags);
BOOL InternetSetOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD length);
HINTERNET InternetConnectA(HINTERNET session, LPCSTR host, INTERNET_PORT port, LPCSTR user, LPCSTR password,
                           DWORD service, DWORD flags, std::uintptr_t context);
// A null or empty path asks for "/". acceptTypes is a null-terminated list.
HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR path, LPCSTR version, LPCSTR referrer,
                           LPCSTR* acceptTypes, DWORD flags, std::uintptr_t context);
// headers: extra header lines separated by "\r\n" or "\n" (empty lines are
// dropped); a length of 0 or INFINITE means the text is NUL-terminated. A
// header given here replaces the one the client would send (Host, for
// instance). body/bodyLength: the request body. May be called again on the
// same request to send it anew.
BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, const void* body, DWORD bodyLength);
// Text results are NUL-terminated; on success *length is the text's length,
// and when the buffer is too small the call fails with
// kErrorInsufficientBuffer and *length is the size needed. index, when not
// null, picks the n-th header of that name and is advanced on success.
BOOL HttpQueryInfoA(HINTERNET request, DWORD query, void* buffer, DWORD* length, DWORD* index);
// Reads up to toRead bytes of the body. TRUE with *read == 0 is the end of
// the body; a body cut short by the server fails.
BOOL InternetReadFile(HINTERNET request, void* buffer, DWORD toRead, DWORD* read);
// length 0 means the address is NUL-terminated. flags must be 0.
BOOL InternetCrackUrlA(LPCSTR url, DWORD length, DWORD flags, URL_COMPONENTSA* parts);
BOOL InternetCloseHandle(HINTERNET handle);

// The error number of the calling thread's last failed call.
DWORD InternetGetLastError();
// The text that goes with the calling thread's last failed call, when the
// client library gave one (why a connect or a TLS handshake failed, say:
// "SSL certificate problem: self-signed certificate"); empty otherwise.
// *error gets the error number. Fails with kErrorInsufficientBuffer, and
// *length the size needed, when the buffer is too small; on success *length
// is the text's length.
BOOL InternetGetLastResponseInfoA(DWORD* error, LPSTR buffer, DWORD* length);

// Sets up the client library (and the TLS library under it) now rather than
// at the first InternetOpenA. Whatever that library registers to run at
// process exit is then registered before anything the caller registers
// after this call, so the caller's exit-time work runs first.
void InternetInitialize();
// Releases what the TLS library keeps for the calling thread. A thread that
// made requests calls it as its last use of the client, before it reports
// itself done: the thread's state is then gone before anyone who waited for
// the thread (a process on its way out, say) tears the library down.
void InternetEndThread();
