// Requests on WinInet: opening, sending, reading the body, the header.
#ifdef _WIN32

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/win32/internet_objects.h"
#include "platform/win32/internet_win32.h"

namespace internet_win32 {

namespace {

// The most body data a request holds unread.
constexpr std::size_t kReceiveBufferBytes = 64 * 1024;
// The longest a wait goes without looking at the clock again.
constexpr DWORD kWaitSliceMs = 1000;

bool HasCtl(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

bool Limited(DWORD ms) { return ms != 0 && ms != INFINITE; }

// Waits for the completion of the call just started. 0 when it completed;
// kCancelled when the handle was closed; kTimeout when nothing arrived for
// the time-out (the connect time-out until the connection stands, when
// `sending`).
DWORD AwaitCompletion(Request& r, bool sending) {
  HANDLE events[2] = {r.done, r.stop};
  for (;;) {
    DWORD limit = sending && !r.connected ? r.connectTimeoutMs.load() : r.receiveTimeoutMs.load();
    DWORD slice = kWaitSliceMs;
    if (Limited(limit)) {
      std::uint64_t idle = NowMs() - r.lastActivityMs.load();
      if (idle >= limit) return kTimeout;
      slice = static_cast<DWORD>(std::min<std::uint64_t>(slice, limit - idle));
    }
    DWORD w = WaitForMultipleObjects(2, events, FALSE, slice);
    if (w == WAIT_OBJECT_0) return 0;
    if (w == WAIT_OBJECT_0 + 1) return kCancelled;
    if (w != WAIT_TIMEOUT) return kInternal;
  }
}

void SetWaitError(const Request& r, DWORD error) {
  if (error == kTimeout)
    SetError(error, "no data received for " + std::to_string(r.receiveTimeoutMs.load() / 1000) + " seconds");
  else
    SetError(error);
}

// Runs one asynchronous WinInet call on the request's handle. `start` gets
// the handle and returns what the call returned. 0 on success; otherwise the
// error, already set for the caller.
template <class Start>
DWORD RunAsync(Request& r, bool sending, Start start) {
  BOOL ok;
  DWORD error;
  {
    std::lock_guard<std::mutex> guard(r.realLock);
    if (r.closed || !r.real) {
      SetError(kCancelled);
      return kCancelled;
    }
    ResetEvent(r.done);
    r.lastActivityMs = NowMs();
    ok = start(r.real);
    error = ok ? 0 : GetLastError();
  }
  if (ok) return 0;
  if (error != ERROR_IO_PENDING) {
    SetWinInetError(error);
    return kInternal;
  }
  if (DWORD waited = AwaitCompletion(r, sending)) {
    // WinInet may still finish the call and write into the request's
    // buffers, which stay alive until its handle closes.
    r.abandoned = true;
    r.abandonError = waited;
    SetWaitError(r, waited);
    return waited;
  }
  if (!r.asyncResult) {
    SetWinInetError(r.asyncError);
    return kInternal;
  }
  return 0;
}

void ParseHeader(Request& r) {
  r.status = 0;
  r.version.clear();
  r.statusText.clear();
  r.fields.clear();
  std::string_view all = r.rawHeaders;
  bool first = true;
  while (!all.empty()) {
    std::size_t end = all.find('\n');
    std::string_view line = all.substr(0, end);
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (first) {
      first = false;
      internet_header::ReadStatusLine(r, line);
    } else if (!line.empty()) {
      internet_header::ReadFieldLine(r, line);
    }
  }
}

const HeaderField* Field(const Request& r, const char* name) {
  for (const HeaderField& f : r.fields)
    if (_stricmp(f.name.c_str(), name) == 0) return &f;
  return nullptr;
}

// The length the body must have, when the answer states one that the body
// will follow.
void NoteExpectedLength(Request& r, const std::string& verb) {
  r.lengthKnown = false;
  r.expected = 0;
  if (verb == "HEAD" || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return;
  if (Field(r, "Transfer-Encoding")) return;
  const HeaderField* length = Field(r, "Content-Length");
  if (!length || length->value.empty()) return;
  std::uint64_t value = 0;
  for (char c : length->value) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  r.lengthKnown = true;
  r.expected = value;
}

}  // namespace

Request::Request() : Object(Kind::kRequest), done(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

Request::~Request() {
  if (done) CloseHandle(done);
}

void* OpenRequest(void* connection, LPCSTR verb, LPCSTR path, LPCSTR* acceptTypes, DWORD flags) {
  auto c = LookupAs<Connection>(connection, Kind::kConnection);
  if (!c) return nullptr;
  if (c->service != INTERNET_SERVICE_HTTP) {
    SetError(kIncorrectHandleType);
    return nullptr;
  }
  std::string p = path && *path ? path : "/";
  std::string v = verb && *verb ? verb : "GET";
  if (p[0] != '/' || HasCtl(p) || p.find(' ') != std::string::npos || HasCtl(v) ||
      v.find_first_of(" :") != std::string::npos) {
    SetError(kInvalidParameter);
    return nullptr;
  }
  if (c->host.empty() || HasCtl(c->host) || c->host.find_first_of("/?#@ ") != std::string::npos) {
    SetError(ERROR_INTERNET_INVALID_URL);
    return nullptr;
  }
  std::vector<std::string> accepted;
  for (LPCSTR* t = acceptTypes; t && *t; ++t)
    if (!HasCtl(*t)) accepted.emplace_back(*t);
  if (accepted.empty()) accepted.emplace_back("*/*");
  std::vector<LPCSTR> acceptList;
  for (const std::string& a : accepted) acceptList.push_back(a.c_str());
  acceptList.push_back(nullptr);

  auto r = std::make_shared<Request>();
  r->connection = c;
  r->verb = v;
  r->secure = (flags & INTERNET_FLAG_SECURE) != 0;
  r->connectTimeoutMs = c->connectTimeoutMs.load();
  r->receiveTimeoutMs = c->receiveTimeoutMs.load();
  r->buffer.resize(kReceiveBufferBytes);
  r->id = Register(r, connection);

  // Redirects are the caller's to follow, and nothing is cached, kept or
  // asked of a user.
  DWORD realFlags =
      INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_RELOAD |
      INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI |
      (flags & (INTERNET_FLAG_SECURE | INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_KEEP_CONNECTION));
  INTERNET_PORT port = c->port ? c->port : (r->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
  HINTERNET realConnection = nullptr, real = nullptr;
  DWORD error = kCancelled;
  {
    // Neither call waits for the network; holding the session's lock keeps
    // its WinInet handle from being given back meanwhile.
    std::lock_guard<std::mutex> guard(c->session->realLock);
    if (HINTERNET session = c->session->real) {
      // Context 0: the WinInet connection reports nothing, the request does.
      realConnection =
          InternetConnectA(session, c->host.c_str(), port, c->user.empty() ? nullptr : c->user.c_str(),
                           c->password.empty() ? nullptr : c->password.c_str(), INTERNET_SERVICE_HTTP, 0, 0);
      if (realConnection)
        real = HttpOpenRequestA(realConnection, v.c_str(), p.c_str(), nullptr, nullptr, acceptList.data(),
                                realFlags, r->id);
      if (!real) {
        DWORD last = GetLastError();
        error = last ? last : kInternal;
      }
    }
  }
  if (real) {
    DWORD value = r->connectTimeoutMs;
    InternetSetOptionA(real, INTERNET_OPTION_CONNECT_TIMEOUT, &value, sizeof value);
    std::lock_guard<std::mutex> guard(r->realLock);
    // A close of the connection or session since the request was
    // registered found nothing to close: the handles go here instead.
    if (!r->closed) {
      r->real = real;
      r->realParent = realConnection;
      real = realConnection = nullptr;
      error = 0;
    }
  }
  if (error) {
    if (real) InternetCloseHandle(real);
    if (realConnection) InternetCloseHandle(realConnection);
    Unregister(r->id);
    SetWinInetError(error);
    return nullptr;
  }
  Watch(r);
  return reinterpret_cast<void*>(r->id);
}

BOOL Send(void* request, LPCSTR headers, DWORD headersLength, const void* body, DWORD bodyLength) {
  auto r = LookupAs<Request>(request, Kind::kRequest);
  if (!r) return FALSE;
  std::lock_guard<std::mutex> guard(r->busy);
  if (r->abandoned) {
    SetError(kIncorrectHandleState);
    return FALSE;
  }
  std::size_t length = 0;
  if (headers) length = (headersLength == 0 || headersLength == INFINITE) ? std::strlen(headers) : headersLength;
  std::vector<std::string> lines;
  std::string_view extra = headers ? std::string_view(headers, length) : std::string_view();
  while (!extra.empty()) {
    std::size_t end = extra.find('\n');
    std::string_view line = extra.substr(0, end);
    extra = end == std::string_view::npos ? std::string_view() : extra.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (internet_header::Trim(line).empty()) continue;
    if (HasCtl(line) || line.find(':') == std::string_view::npos) {
      SetError(kInvalidParameter);
      return FALSE;
    }
    lines.emplace_back(line);
  }
  r->sent = false;
  r->ended = false;
  r->pos = r->size = 0;
  r->received = 0;
  r->connected = false;

  {
    std::lock_guard<std::mutex> realGuard(r->realLock);
    if (r->closed || !r->real) {
      SetError(kCancelled);
      return FALSE;
    }
    // A header given here replaces the one WinInet would send.
    for (const std::string& line : lines) {
      if (!HttpAddRequestHeadersA(r->real, line.c_str(), static_cast<DWORD>(line.size()),
                                  HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE)) {
        SetWinInetError(GetLastError());
        return FALSE;
      }
    }
    if (r->secure) {
      std::string text;
      if (DWORD error = PrepareTrust(r->real, &text)) {
        SetError(error, text);
        return FALSE;
      }
    }
  }
  r->body.assign(static_cast<const char*>(body), body ? bodyLength : 0);
  if (RunAsync(*r, true, [&](HINTERNET real) {
        return HttpSendRequestA(real, nullptr, 0, r->body.empty() ? nullptr : r->body.data(),
                                static_cast<DWORD>(r->body.size()));
      }))
    return FALSE;

  std::lock_guard<std::mutex> realGuard(r->realLock);
  if (r->closed || !r->real) {
    SetError(kCancelled);
    return FALSE;
  }
  if (r->secure) {
    std::string text;
    if (DWORD error = VerifyServer(r->real, r->connection->host, &text)) {
      SetError(error, text);
      return FALSE;
    }
  }
  DWORD size = 0;
  HttpQueryInfoA(r->real, HTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &size, nullptr);
  std::string raw(size + 1, '\0');
  DWORD got = static_cast<DWORD>(raw.size());
  if (!HttpQueryInfoA(r->real, HTTP_QUERY_RAW_HEADERS_CRLF, raw.data(), &got, nullptr)) {
    SetError(kInvalidServerResponse);
    return FALSE;
  }
  raw.resize(got);
  r->rawHeaders = raw;
  ParseHeader(*r);
  if (r->status == 0) {
    SetError(kInvalidServerResponse);
    return FALSE;
  }
  NoteExpectedLength(*r, r->verb);
  r->sent = true;
  return TRUE;
}

BOOL Read(void* request, void* buffer, DWORD toRead, DWORD* read) {
  if (read) *read = 0;
  auto r = LookupAs<Request>(request, Kind::kRequest);
  if (!r) return FALSE;
  if (!read || (!buffer && toRead)) {
    SetError(kInvalidParameter);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(r->busy);
  if (!r->sent) {
    SetError(kIncorrectHandleState);
    return FALSE;
  }
  if (toRead == 0) return TRUE;
  for (;;) {
    if (r->closed) {
      SetError(kCancelled);
      return FALSE;
    }
    if (r->abandoned) {
      SetWaitError(*r, r->abandonError);
      return FALSE;
    }
    if (r->pos < r->size) {
      std::size_t n = std::min<std::size_t>(r->size - r->pos, toRead);
      std::memcpy(buffer, r->buffer.data() + r->pos, n);
      r->pos += n;
      *read = static_cast<DWORD>(n);
      return TRUE;
    }
    if (r->ended) {
      if (r->lengthKnown && r->received < r->expected) {
        SetError(kConnectionAborted, "the connection closed after " + std::to_string(r->received) + " of " +
                                         std::to_string(r->expected) + " bytes");
        return FALSE;
      }
      return TRUE;
    }
    // InternetReadFile waits for its whole count (or the end): asking first
    // what has arrived hands over whatever is there as soon as it is.
    // The count is asked twice: where the first answer came through the
    // callback, the second, now that data is there, comes at once and says
    // how much (the callback's form of the answer differs between versions).
    for (int ask = 0; ask < 2; ++ask) {
      r->available = 0;
      if (RunAsync(*r, false,
                   [&](HINTERNET real) { return InternetQueryDataAvailable(real, &r->available, 0, 0); }))
        return FALSE;
    }
    DWORD want = r->available ? std::min<DWORD>(r->available, static_cast<DWORD>(r->buffer.size()))
                              : static_cast<DWORD>(r->buffer.size());
    r->bufferRead = 0;
    if (RunAsync(*r, false,
                 [&](HINTERNET real) { return InternetReadFile(real, r->buffer.data(), want, &r->bufferRead); }))
      return FALSE;
    r->pos = 0;
    r->size = r->bufferRead;
    r->received += r->bufferRead;
    if (r->bufferRead == 0) r->ended = true;
  }
}

BOOL Query(void* request, DWORD query, void* buffer, DWORD* length, DWORD* index) {
  auto r = LookupAs<Request>(request, Kind::kRequest);
  if (!r) return FALSE;
  if (!length) {
    SetError(kInvalidParameter);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(r->busy);
  if (!r->sent) {
    SetError(kIncorrectHandleState);
    return FALSE;
  }
  if (DWORD error = internet_header::Answer(*r, query, buffer, length, index)) {
    SetError(error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace internet_win32

#endif
