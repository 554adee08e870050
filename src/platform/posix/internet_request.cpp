// Opening and sending requests: what goes on the wire.
#include <cstring>
#include <string_view>

#include "platform/posix/internet_internal.h"

namespace internet_detail {

namespace {

// libcurl's receive buffer: the most body data a request ever holds unread.
constexpr long kReceiveBufferBytes = 64 * 1024;

// Catches CR and LF above all, which would end a header line early and start another. The cast
// keeps bytes from 0x80 up from looking negative, so they pass.
bool HasCtl(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

void TouchActivity(Request& r) { r.lastActivity = std::chrono::steady_clock::now(); }

// libcurl calls this for each complete header line, the status line and the closing empty line
// included. Returning anything but length would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  Request& r = *static_cast<Request*>(context);
  size_t length = size * count;
  TouchActivity(r);
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response: an interim 1xx answer is replaced by the final one.
    r.rawHeaders.assign(line);
    r.rawHeaders += "\r\n";
    r.headersDone = false;
    internet_header::ReadStatusLine(r, line);
    return length;
  }
  if (line.empty()) {
    r.rawHeaders += "\r\n";
    // A status from 100 to 199 is interim: after a 103 headersDone stays false and the next status
    // line starts over, while a 200 completes the header.
    if (r.status >= 200 || r.status < 100) r.headersDone = true;
    return length;
  }
  r.rawHeaders.append(line);
  r.rawHeaders += "\r\n";
  internet_header::ReadFieldLine(r, line);
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* context) {
  Request& r = *static_cast<Request*>(context);
  size_t length = size * count;
  if (r.pendingPos < r.pending.size()) {
    // The caller has not read the last buffer yet: libcurl keeps this one
    // until the next read resumes the transfer.
    r.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  TouchActivity(r);
  // Reached only when the previous buffer is fully read, so overwriting it loses nothing.
  r.pending.assign(data, data + length);
  r.pendingPos = 0;
  return length;
}

int OnProgress(void* context, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
               curl_off_t ulnow) {
  Request& r = *static_cast<Request*>(context);
  // libcurl also calls this while nothing moves, so only a changed count is activity; touching the
  // time on each call would hide a stalled transfer.
  if (dlnow != r.seenDown || ulnow != r.seenUp) {
    r.seenDown = dlnow;
    r.seenUp = ulnow;
    TouchActivity(r);
  }
  // A nonzero result makes libcurl abort, which is how a closed handle ends its transfer.
  return r.closed ? 1 : 0;
}

bool AddHeader(Request& r, const std::string& line) {
  // The line is copied. On failure the old list is still intact, so headerList changes only on
  // success and can still be freed.
  curl_slist* next = curl_slist_append(r.headerList, line.c_str());
  if (!next) return false;
  r.headerList = next;
  return true;
}

}  // namespace

Request::Request() : Object(Kind::kRequest) {}

// The easy handle leaves the multi handle before either is cleaned up, and the header list goes
// last because the easy handle refers to it. Also runs for a half-built request, hence the null
// tests.
Request::~Request() {
  if (multi && easy && added) curl_multi_remove_handle(multi, easy);
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
  curl_slist_free_all(headerList);
}

void Request::Cancel() {
  // One of the few libcurl calls allowed from another thread; it makes a waiting curl_multi_poll
  // return early.
  if (multi) curl_multi_wakeup(multi);
}

// Prepares the transfer without running it: after a 0 return the caller must Pump.
// HttpSendRequestA holds r.busy throughout.
DWORD StartTransfer(Request& r, const char* headers, std::size_t headersLength, const void* body,
                    std::size_t bodyLength) {
  const Connection& c = *r.connection;
  const Session& s = *c.session;
  bool secure = (r.flags & kInternetFlagSecure) != 0;
  // These characters would end or shift the host part of the URL built below: "a@b" would connect
  // to b with a as user name.
  if (c.host.empty() || HasCtl(c.host) || c.host.find_first_of("/?#@ ") != std::string::npos)
    return kInternetErrorInvalidUrl;

  // A request can be sent again. The easy handle must leave the multi handle before it is reset,
  // and the reset drops its reference to the old header list before that list is freed.
  if (r.added) {
    curl_multi_remove_handle(r.multi, r.easy);
    r.added = false;
  }
  curl_easy_reset(r.easy);
  curl_slist_free_all(r.headerList);
  r.headerList = nullptr;
  r.sent = false;
  r.status = 0;
  r.version.clear();
  r.statusText.clear();
  r.rawHeaders.clear();
  r.fields.clear();
  r.headersDone = false;
  r.transferDone = false;
  r.result = CURLE_OK;
  r.paused = false;
  r.pending.clear();
  r.pendingPos = 0;
  r.seenDown = r.seenUp = 0;

  std::string url = secure ? "https://" : "http://";
  url += c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
  url += ":" + std::to_string(c.port ? c.port : (secure ? 443 : 80));
  url += r.path;

  CURL* e = r.easy;
  r.errorText[0] = 0;
  // libcurl keeps this pointer, so the text lives in the request, and the reset above makes
  // setting it again necessary.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r.errorText);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect answers go to the caller as they are.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  // Otherwise a proxy's own "200" answer to CONNECT would reach OnHeader and set headersDone
  // before the server had replied.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
  // OnProgress is called only while this is off.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &r);
  DWORD connectMs = r.connectTimeoutMs;
  if (connectMs && connectMs != INFINITE)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
  if (!s.agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, s.agent.c_str());
  if (!c.user.empty()) curl_easy_setopt(e, CURLOPT_USERNAME, c.user.c_str());
  if (!c.password.empty()) curl_easy_setopt(e, CURLOPT_PASSWORD, c.password.c_str());
  switch (s.accessType) {
    // The empty string turns proxies off even when the environment names one.
    case kInternetOpenDirect: curl_easy_setopt(e, CURLOPT_PROXY, ""); break;
    case kInternetOpenProxy:
      curl_easy_setopt(e, CURLOPT_PROXY, s.proxy.c_str());
      if (!s.proxyBypass.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, s.proxyBypass.c_str());
      break;
    default: break;  // libcurl reads the proxy environment itself
  }
  if (secure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    ConfigureTrust(e);
  }

  if (r.verb == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.verb == "HEAD") {
    // Tells libcurl that no body follows the header, whatever length the header states.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces only the word on the request line; the POST options below still govern how the body
    // is sent.
    if (r.verb != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.verb.c_str());
  }
  if (r.verb != "GET" && r.verb != "HEAD") {
    // libcurl does not copy POSTFIELDS, so the body is kept in the request, where it outlasts the
    // caller's buffer. The explicit size allows zero bytes inside it.
    r.body.assign(static_cast<const char*>(body), body ? bodyLength : 0);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }

  bool ok = AddHeader(r, "Accept: " + (r.accept.empty() ? std::string("*/*") : r.accept));
  // A body goes out with the request at once; no interim 100 answer is awaited.
  ok = ok && AddHeader(r, "Expect:");
  if (r.flags & kInternetFlagPragmaNoCache) ok = ok && AddHeader(r, "Pragma: no-cache");
  std::string_view extra = headers ? std::string_view(headers, headersLength) : std::string_view();
  // Splits the caller's block at line ends: "A: 1\r\nB: 2" adds "A: 1", then "B: 2". Blank lines
  // are skipped; a line without a colon or with a control character, a tab included, refuses the
  // whole send.
  while (ok && !extra.empty()) {
    std::size_t end = extra.find('\n');
    std::string_view line = extra.substr(0, end);
    extra = end == std::string_view::npos ? std::string_view() : extra.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (internet_header::Trim(line).empty()) continue;
    if (HasCtl(line) || line.find(':') == std::string_view::npos) return kErrorInvalidParameter;
    ok = AddHeader(r, std::string(line));
  }
  if (!ok) return kInternetErrorInternal;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, r.headerList);

  TouchActivity(r);
  if (curl_multi_add_handle(r.multi, e) != CURLM_OK) return kInternetErrorInternal;
  r.added = true;
  return 0;
}

}  // namespace internet_detail

using namespace internet_detail;

HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR path, LPCSTR /*version*/,
                           LPCSTR /*referrer*/, LPCSTR* acceptTypes, DWORD flags, std::uintptr_t /*context*/) {
  auto c = LookupAs<Connection>(connection, Kind::kConnection);
  if (!c) return nullptr;
  if (c->service != kInternetServiceHttp) {
    SetLastError(kInternetErrorIncorrectHandleType);
    return nullptr;
  }
  std::string p = path && *path ? path : "/";
  std::string v = verb && *verb ? verb : "GET";
  // Both go unescaped into the request line, where a space or line break would split it.
  if (p[0] != '/' || HasCtl(p) || p.find(' ') != std::string::npos || HasCtl(v) ||
      v.find_first_of(" :") != std::string::npos) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto r = std::make_shared<Request>();
  r->connection = c;
  r->verb = v;
  r->path = p;
  r->flags = flags;
  // The array ends with a null entry: "a/b" and "c/d" become "a/b, c/d". An entry with control
  // characters is dropped without failing the call.
  for (LPCSTR* t = acceptTypes; t && *t; ++t) {
    if (HasCtl(*t)) continue;
    if (!r->accept.empty()) r->accept += ", ";
    r->accept += *t;
  }
  r->connectTimeoutMs = c->connectTimeoutMs.load();
  r->receiveTimeoutMs = c->receiveTimeoutMs.load();
  r->multi = curl_multi_init();
  r->easy = curl_easy_init();
  // If only one of the two was created, the Request destructor frees it.
  if (!r->multi || !r->easy) {
    SetLastError(kInternetErrorInternal);
    return nullptr;
  }
  return NewHandle(std::move(r), connection);
}

BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, const void* body,
                      DWORD bodyLength) {
  auto r = LookupAs<Request>(request, Kind::kRequest);
  if (!r) return FALSE;
  std::lock_guard<std::mutex> guard(r->busy);
  std::size_t length = 0;
  // A length of 0 or INFINITE marks the headers as null-terminated.
  if (headers) length = (headersLength == 0 || headersLength == INFINITE) ? std::strlen(headers) : headersLength;
  if (DWORD error = StartTransfer(*r, headers, length, body, bodyLength)) {
    SetLastError(error);
    return FALSE;
  }
  // Stops at the end of the final header; body bytes that came with it wait in pending for
  // InternetReadFile.
  DWORD error = Pump(*r, [&] { return r->headersDone; });
  // Pump also returns 0 when the transfer ends first: a libcurl failure is mapped, and a clean end
  // without a full header is an invalid response.
  if (!error && !r->headersDone)
    error = r->result != CURLE_OK ? MapCurlError(r->result) : kHttpErrorInvalidServerResponse;
  if (error) {
    SetTransferError(*r, error);
    return FALSE;
  }
  r->sent = true;
  return TRUE;
}
