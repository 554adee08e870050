// The transfer itself: session, request, response header and download, with
// the retry loop around them.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "base/log.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "web/CWebGetFile.h"

// A download is bytes: never translated as text (Windows), never inherited
// by programs started meanwhile (POSIX).
#ifdef _WIN32
constexpr int kLocalFileFlags = O_BINARY | O_NOINHERIT;
#else
constexpr int kLocalFileFlags = O_CLOEXEC;
#endif

namespace {

constexpr const char* kAgent = "ZEL-Internal-Web-Manager";
constexpr DWORD kReceiveTimeoutMs = 60000;
constexpr DWORD kReadSize = 2048;
constexpr DWORD kGrowBy = 10000;
// A resource this small is never taken as already complete.
constexpr DWORD kSmallResource = 100;
// A first reservation the allocator will not give (a lying length, say)
// falls back to this and grows with the data.
constexpr std::size_t kFallbackReserve = 64 * 1024;

int LastError() { return static_cast<int>(InternetGetLastError()); }

// Turns a Location value into an absolute address: a relative one is taken
// relative to the address that was asked for.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  std::size_t i = 0;
  while (i < location.size() && (std::isalnum(static_cast<unsigned char>(location[i])) || location[i] == '+' ||
                                 location[i] == '-' || location[i] == '.'))
    ++i;
  if (i > 0 && i < location.size() && location[i] == ':' && std::isalpha(static_cast<unsigned char>(location[0])))
    return location;  // has a scheme
  std::size_t schemeEnd = base.find("://");
  if (schemeEnd == std::string::npos) return location;
  if (location.rfind("//", 0) == 0) return base.substr(0, schemeEnd + 1) + location;
  std::size_t authorityEnd = base.find_first_of("/?#", schemeEnd + 3);
  std::string origin = base.substr(0, authorityEnd);
  if (location.empty()) return base;
  if (location[0] == '/') return origin + location;
  std::string path = authorityEnd == std::string::npos ? "/" : base.substr(authorityEnd);
  path = path.substr(0, path.find_first_of("?#"));
  if (location[0] == '?') return origin + path + location;
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// File writes go through a buffer of their own; a failed write fails the
// download instead of passing a hole off as data.
class SaveFile {
 public:
  explicit SaveFile(int fd) : fd_(fd) {}
  ~SaveFile() { Close(); }
  bool Write(const void* data, std::size_t length) {
    if (used_ + length > sizeof buffer_ && !Flush()) return false;
    if (length > sizeof buffer_) return WriteOut(static_cast<const char*>(data), length);
    std::memcpy(buffer_ + used_, data, length);
    used_ += length;
    return true;
  }
  bool Close() {
    if (fd_ < 0) return ok_;
    Flush();
    if (::close(fd_) != 0 && ok_) {
      ok_ = false;
      error_ = errno;
    }
    fd_ = -1;
    return ok_;
  }
  // errno of the first failed write or close, 0 when none failed.
  int Error() const { return error_; }

 private:
  bool Flush() {
    bool good = WriteOut(buffer_, used_);
    used_ = 0;
    return good;
  }
  bool WriteOut(const char* p, std::size_t n) {
    while (ok_ && n) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok_ = false;
        error_ = w < 0 ? errno : ENOSPC;
      } else
        p += w, n -= static_cast<std::size_t>(w);
    }
    return ok_;
  }
  int fd_;
  bool ok_ = true;
  int error_ = 0;
  std::size_t used_ = 0;
  char buffer_[64 * 1024];
};

}  // namespace

void CWebGetFile::Progress() {
  if (!m_bStop) OnProgress();
}

bool CWebGetFile::Wait(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(m_mxWait);
  m_cvWait.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_bStop != 0; });
  return !m_bStop;
}

bool CWebGetFile::RetryPause() {
  // A server that keeps failing is not hammered: the pause doubles after
  // every attempt that brought nothing new, and a random part of it keeps
  // many clients that failed together from coming back together. An attempt
  // that brought bytes starts the pauses over.
  DWORD position;
  {
    CriticalSectionLock lock(&m_csWeb);
    position = m_nPosition;
  }
  if (position > m_nAttemptStart) m_nPauseMs = m_nRetryFirstPauseMs;
  DWORD pause = m_nPauseMs < m_nRetryMaxPauseMs ? m_nPauseMs : m_nRetryMaxPauseMs;
  m_nPauseMs = pause >= m_nRetryMaxPauseMs / 2 ? m_nRetryMaxPauseMs : pause * 2;
  static thread_local std::minstd_rand jitter{std::random_device{}()};
  pause = pause / 2 + static_cast<DWORD>(jitter() % (pause / 2 + 1));
  LogPrintf("CWebGetFile: trying again in %u ms\n", static_cast<unsigned>(pause));
  return Wait(pause);
}

void CWebGetFile::Run() {
  const DWORD self = GetCurrentThreadId();
  m_dwWebThreadId = self;
  m_bDone = 0;
  // The attempt's handles are closed before the last notification: that
  // notification may start the next transfer on this object.
  auto finish = [this](bool complete) {
    CloseRequest();
    CloseConnectionAndSession();
    if (complete) {
      CriticalSectionLock lock(&m_csWeb);
      m_bFinished = 1;
      m_cFailure = RelayWebFailure{};  // an attempt that failed before was retried
    } else {
      DropWholeFile();
    }
  };
  // A completed fresh copy replaces the stale file only now; if it cannot,
  // the stale file stays and the transfer has failed.
  auto complete = [&](bool notify) {
    if (!CommitWholeFile()) {
      finish(false);
      OnFailed(kFailedDownload);
      return;
    }
    if (m_szLocalFile[0]) {
      // A file transfer hands on no data, only the size of the complete
      // file (resumed part included).
      CriticalSectionLock lock(&m_csWeb);
      m_nDataLen = m_nPosition;
    }
    finish(true);
    if (notify) OnComplete();
  };
  // The code of the failure that asked for the attempt under way to be made.
  DWORD retrying = kFailedRequest;
  for (bool first = true;; first = false) {
    // A redirect or a restart from byte 0 goes on at once; a failure waits.
    if (!first && !m_bFollow && !RetryPause()) {
      finish(false);
      OnFailed(retrying);
      break;
    }
    m_bFollow = 0;
    if (!OpenSession()) {
      finish(false);
      if (!m_bStop) {
        LogFailure(kFailedSession);
        OnFailed(kFailedSession);
      }
      break;
    }
    DWORD timeout = kReceiveTimeoutMs;
    InternetSetOptionA(m_hConnection.load(), kInternetOptionDataReceiveTimeout, &timeout, sizeof timeout);
    if (!SendRequest()) {
      bool already;
      {
        CriticalSectionLock lock(&m_csWeb);
        already = m_nTotal == m_nPosition && m_nTotal > kSmallResource;
      }
      if (already) {
        Progress();
        m_bDone = 1;
        complete(true);
      } else {
        finish(false);
        LogFailure(kFailedRequest);
        OnFailed(kFailedRequest);
      }
      break;
    }
    retrying = m_hRequest.load() ? kFailedDownload : kFailedRequest;
    if (!Download()) {
      finish(false);
      LogFailure(kFailedDownload);
      OnFailed(kFailedDownload);
      break;
    }
    CloseConnectionAndSession();
    if (m_bDone) {
      complete(!m_bStop);
      break;
    }
  }
  DWORD expected = self;
  m_dwWebThreadId.compare_exchange_strong(expected, 0xFFFFFFFFu);
}

std::string CWebGetFile::TargetFile() const {
  std::string path = MapWindowsPath(m_szLocalFile);
  return m_bWhole ? path + ".refetch" : path;
}

bool CWebGetFile::CommitWholeFile() {
  if (!m_bWhole || !m_szLocalFile[0]) return true;
  std::string fresh = TargetFile();
#ifdef _WIN32
  // Windows' rename does not replace an existing file.
  if (MoveFileExA(fresh.c_str(), m_szLocalFile, MOVEFILE_REPLACE_EXISTING)) return true;
#else
  if (::rename(fresh.c_str(), MapWindowsPath(m_szLocalFile).c_str()) == 0) return true;
#endif
  LogPrintf("CWebGetFile: cannot replace %s with the file fetched again: %s\n", m_szLocalFile,
            std::strerror(errno));
  return false;
}

void CWebGetFile::DropWholeFile() {
  if (m_bWhole && m_szLocalFile[0]) ::unlink(TargetFile().c_str());
}

bool CWebGetFile::RestartWhole() {
  // Once only: a server that answers the whole request wrongly as well ends
  // the transfer.
  if (m_bWhole) return false;
  OutputDebugStringA("Fetching the whole resource again\n");
  m_bWhole = 1;
  m_bFollow = 1;
  m_bRanged = 0;
  if (m_szLocalFile[0]) ::unlink(TargetFile().c_str());
  CloseRequest();
  CriticalSectionLock lock(&m_csWeb);
  m_nTotal = 0;
  m_nPosition = 0;
  m_nDataLen = 0;
  return true;
}

bool CWebGetFile::OpenSession() {
  OutputDebugStringA("Establishing link\n");
  m_hRequest = nullptr;
  Progress();
  for (;;) {
    HINTERNET session = InternetOpenA(kAgent, kInternetOpenPreconfig, nullptr, nullptr, 0);
    if (!session) {
      NoteInternetFailure("opening the internet session");
      OutputDebugStringA("Could not open internet service\n");
      Progress();
      if (m_bNoRetry || !RetryPause()) return false;
      continue;
    }
    m_hSession = session;
    DWORD timeout = kReceiveTimeoutMs;
    if (!InternetSetOptionA(session, kInternetOptionDataReceiveTimeout, &timeout, sizeof timeout))
      LogPrintf("?? InternetSetOption(INTERNET_OPTION_DATA_RECEIVE_TIMEOUT) failed because %d\n", LastError());
    DWORD service = m_ucUrl.nScheme == kSchemeFtp ? kInternetServiceFtp : kInternetServiceHttp;
    HINTERNET connection = InternetConnectA(session, m_ucUrl.lpszHostName, m_ucUrl.nPort, m_ucUrl.lpszUserName,
                                            m_ucUrl.lpszPassword, service, 0, 0);
    if (!connection) {
      NoteInternetFailure("opening the connection");
      LogPrintf("Could not open internet connection because %d\n", LastError());
      Progress();
      CloseConnectionAndSession();
      if (m_bNoRetry || !RetryPause()) return false;
      continue;
    }
    m_hConnection = connection;
    return true;
  }
}

bool CWebGetFile::SendRequest() {
  OutputDebugStringA("Retrieving file info\n");
  Progress();
  m_hRequest = nullptr;
  // Only HTTP and HTTPS are fetched: any other scheme (FTP included) ends the
  // attempt as a refused request does.
  if (m_ucUrl.nScheme != kSchemeHttp && m_ucUrl.nScheme != kSchemeHttps) {
    if (m_ucUrl.lpszScheme[0])
      NoteFailure(kWebFailureAddress, 0, "unsupported scheme \"%s\" (only http and https)", m_ucUrl.lpszScheme);
    else
      NoteFailure(kWebFailureAddress, 0, "malformed address");
    return false;
  }

  // An IPv6 literal keeps its brackets in the Host header.
  std::string hostField = std::strchr(m_ucUrl.lpszHostName, ':') ? "[" + std::string(m_ucUrl.lpszHostName) + "]"
                                                                 : std::string(m_ucUrl.lpszHostName);
  // HTTP/1.1 wants the port in Host unless it is the scheme's default.
  if (m_ucUrl.nPort != (m_ucUrl.nScheme == kSchemeHttps ? 443 : 80))
    hostField += ":" + std::to_string(m_ucUrl.nPort);
  const char* host = hostField.c_str();
  const char* path = m_ucUrl.lpszUrlPath;
  const bool post = m_szPostData[0] != 0;
  LPCSTR accept[] = {"*/*", nullptr};
  DWORD flags = kInternetFlagNoCacheWrite | kInternetFlagKeepConnection | kInternetFlagNoUi |
                kInternetFlagPragmaNoCache | kInternetFlagIgnoreRedirectToHttp |
                kInternetFlagIgnoreRedirectToHttps;
  if (strcasecmp(m_ucUrl.lpszScheme, "https") == 0) flags |= kInternetFlagSecure;
  HINTERNET request =
      HttpOpenRequestA(m_hConnection.load(), post ? "POST" : "GET", path, nullptr, nullptr, accept, flags, 0);
  if (!request) {
    NoteInternetFailure("opening the request");
    LogPrintf("HttpOpenRequest(%s) failed because %d\n", path, LastError());
    return !(m_bStop || m_bNoRetry);
  }
  m_hRequest = request;

  if (m_szLocalFile[0]) {
    int fd = ::open(TargetFile().c_str(), O_WRONLY);
    struct stat st;
    if (fd >= 0) {
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        CriticalSectionLock lock(&m_csWeb);
        m_nPosition = static_cast<DWORD>(st.st_size);
      }
      ::close(fd);
    }
  }

  DWORD position, total;
  {
    CriticalSectionLock lock(&m_csWeb);
    position = m_nPosition;
    total = m_nTotal;
  }
  m_nAttemptStart = position;
  m_bRanged = 0;
  char headers[2048];
  if (total != 0) {
    OutputDebugStringA("Resuming interrupted transfer\n");
    Progress();
    std::snprintf(headers, sizeof headers, "Host: %s\nRange:bytes=%u-%u", host, static_cast<unsigned>(position),
                  static_cast<unsigned>(total));
    HttpSendRequestA(request, headers, INFINITE, nullptr, 0);
    OutputDebugStringA(path);
  } else {
    const void* body = nullptr;
    DWORD bodyLength = 0;
    if (post) {
      bodyLength = static_cast<DWORD>(std::strlen(m_szPostData));
      body = m_szPostData;
      std::snprintf(headers, sizeof headers,
                    "Host: %s\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n",
                    host, static_cast<int>(bodyLength));
    } else if (position != 0) {
      std::snprintf(headers, sizeof headers, "Host: %s\nRange:bytes=%u-", host, static_cast<unsigned>(position));
      Progress();
    } else {
      std::snprintf(headers, sizeof headers, "Host: %s", host);
    }
    OutputDebugStringA(host);
    OutputDebugStringA(path);
    OutputDebugStringA("\n");
    if (post) {
      // The body may carry a password: only its size is shown.
      char size[64];
      std::snprintf(size, sizeof size, "%u bytes of post data\n", static_cast<unsigned>(bodyLength));
      OutputDebugStringA(size);
    }
    if (!HttpSendRequestA(request, headers, INFINITE, body, bodyLength)) {
      NoteInternetFailure("sending the request");
      LogPrintf("Send request error %d\n", LastError());
      Progress();
      if (m_bStop || m_bNoRetry) return false;
      CloseRequest();  // nothing to read: the next attempt sends anew
      return true;
    }
  }
  if (m_bStop) return false;
  return ParseReturnHeader();
}

bool CWebGetFile::ParseReturnHeader() {
  HINTERNET request = m_hRequest.load();
  DWORD length = kRawHeadersSize;
  DWORD status = 0;
  bool read = HttpQueryInfoA(request, kHttpQueryRawHeadersCrlf, m_szRawHeaders, &length, nullptr);
  if (read) {
    length = sizeof status;
    read = HttpQueryInfoA(request, kHttpQueryStatusCode | kHttpQueryFlagNumber, &status, &length, nullptr);
  }
  if (!read) {
    NoteInternetFailure("reading the answer's header");
    LogPrintf("ParseReturnHeader: HttpQueryInfo(1) failed because %d\n", LastError());
    return !(m_bStop || m_bNoRetry);
  }
  auto contentLength = [&](DWORD* value) {
    DWORD size = sizeof *value;
    return HttpQueryInfoA(request, kHttpQueryContentLength | kHttpQueryFlagNumber, value, &size, nullptr) != 0;
  };

  DWORD announced = 0;
  // Ends the attempt as a refused request: step 8 of the transfer must not
  // take the counts for a complete resource.
  auto refuse = [&](const char* why) {
    OutputDebugStringA(why);
    Progress();
    CloseRequest();
    CriticalSectionLock lock(&m_csWeb);
    m_nTotal = 0;
    return false;
  };
  // A resume the server answered wrongly: the resource is fetched again
  // from byte 0 (once), or the transfer fails.
  auto restart = [&](const char* why) {
    OutputDebugStringA(why);
    if (!RestartWhole()) return refuse("The whole resource could not be had either\n");
    Progress();
    return true;
  };
  switch (status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308: {
      if (++m_nRedirects > kMaxRedirects) return refuse("Too many redirects\n");
      char location[kUrlSize];
      length = sizeof location;
      if (!HttpQueryInfoA(request, kHttpQueryLocation, location, &length, nullptr))
        return refuse("Redirect without a usable Location\n");
      std::string to = ResolveLocation(m_szUrl, location);
      URL_COMPONENTSA parts{};
      parts.dwStructSize = sizeof parts;
      parts.dwSchemeLength = parts.dwHostNameLength = 1;
      if (to.size() >= kUrlSize || !InternetCrackUrlA(to.c_str(), 0, 0, &parts) ||
          (parts.nScheme != kSchemeHttp && parts.nScheme != kSchemeHttps) || parts.dwHostNameLength == 0)
        return refuse("Redirect to an address that is not fetched\n");
      // 303 always turns the request into a GET, and so do 301 and 302 after
      // a POST (as browsers and curl do); 307 and 308 repeat it as it was.
      if (status != 307 && status != 308) m_szPostData[0] = 0;
      std::strcpy(m_szUrl, to.c_str());
      SplitUrl();
      OutputDebugStringA("Redirecting...\n");
      Progress();
      CloseRequest();
      m_bFollow = 1;
      m_bRanged = 0;
      CriticalSectionLock lock(&m_csWeb);
      m_nTotal = 0;
      m_nPosition = 0;
      if (!m_szLocalFile[0]) m_nDataLen = 0;
      return true;
    }
    case 206: {
      // The answer must start where the request asked and say the whole
      // size; anything else would splice unrelated bytes into the data.
      char range[256];
      length = sizeof range;
      DWORD position;
      {
        CriticalSectionLock lock(&m_csWeb);
        position = m_nPosition;
      }
      unsigned long long first = 0, last = 0, whole = 0;
      bool parsed = HttpQueryInfoA(request, kHttpQueryContentRange, range, &length, nullptr) &&
                    std::sscanf(range, "bytes %llu-%llu/%llu", &first, &last, &whole) == 3 && first <= last &&
                    last < whole && whole <= 0xFFFFFFFFull;
      if (!parsed) {
        if (position == 0) break;  // an unasked-for range answer without one: taken as it comes
        return restart("Partial answer without a usable Content-Range\n");
      }
      bool has = contentLength(&announced);
      if (first != position || (has && announced != last - first + 1))
        return restart("Partial answer for another range\n");
      CriticalSectionLock lock(&m_csWeb);
      m_nContentLength = static_cast<DWORD>(last - first + 1);
      m_nTotal = static_cast<DWORD>(whole);
      m_nRangeStart = static_cast<DWORD>(first);
      m_bRanged = 1;
      return true;
    }
    case 200: {
      bool has = contentLength(&announced);
      CriticalSectionLock lock(&m_csWeb);
      if (has && announced > kSmallResource && announced == m_nPosition) {
        m_nContentLength = m_nTotal = m_nPosition = announced;
        return false;
      }
      m_nTotal = 0;
      m_nPosition = 0;
      break;
    }
    case 416: {
      // "bytes */SIZE" equal to what is held: the local copy is complete
      // (never trusted for a small resource). Otherwise the local copy does
      // not belong to this resource: fetch it again whole.
      char range[256];
      length = sizeof range;
      unsigned long long whole = 0;
      bool known = HttpQueryInfoA(request, kHttpQueryContentRange, range, &length, nullptr) &&
                   std::sscanf(range, "bytes */%llu", &whole) == 1;
      {
        CriticalSectionLock lock(&m_csWeb);
        if (known && whole == m_nPosition && whole > kSmallResource) {
          m_nTotal = m_nPosition;
          CloseRequest();
          return false;
        }
      }
      return restart("Range not satisfiable\n");
    }
    default: {
      char range[256];
      length = sizeof range;
      if (HttpQueryInfoA(request, kHttpQueryContentRange, range, &length, nullptr)) {
        if (const char* slash = std::strchr(range, '/')) {
          CriticalSectionLock lock(&m_csWeb);
          m_nTotal = static_cast<DWORD>(std::strtoul(slash + 1, nullptr, 10));
        }
      }
      {
        CriticalSectionLock lock(&m_csWeb);
        if (m_nTotal != 0 && m_nTotal == m_nPosition) return true;
      }
      char text[256] = "";
      length = sizeof text;
      HttpQueryInfoA(request, kHttpQueryStatusText, text, &length, nullptr);
      NoteFailure(kWebFailureHttpStatus, status, "HTTP %u%s%s", static_cast<unsigned>(status), text[0] ? " " : "",
                  text);
      OutputDebugStringA("Server error ");
      OutputDebugStringA(text);
      OutputDebugStringA("\n");
      Progress();
      CloseRequest();
      return false;
    }
  }
  bool has = contentLength(&announced);
  CriticalSectionLock lock(&m_csWeb);
  if (has) m_nContentLength = m_nTotal = announced;
  m_nTotal += m_nPosition;
  return true;
}

bool CWebGetFile::Reserve(std::size_t needed) {
  if (needed <= m_nCapacity) return true;
  // Steps of 10000 bytes, but never less than half of what is held: fixed
  // steps alone would copy a page of tens of megabytes thousands of times.
  std::size_t capacity = m_nCapacity;
  while (capacity < needed) capacity += capacity / 2 > kGrowBy ? capacity / 2 : kGrowBy;
  const std::size_t limit = m_nMemoryLimit ? m_nMemoryLimit : kDefaultMemoryLimit;
  if (capacity > limit && needed <= limit) capacity = limit;  // never held past the cap
  BYTE* grown = static_cast<BYTE*>(std::realloc(m_pData, capacity + 10));
  if (!grown) return false;
  m_pData = grown;
  m_nCapacity = capacity;
  return true;
}

bool CWebGetFile::Download() {
  HINTERNET request = m_hRequest.load();
  // No request: a redirect or a restart goes on whatever the retry setting;
  // a failed request is tried again only with retries.
  if (!request) return !m_bStop && (m_bFollow || !m_bNoRetry);
  OutputDebugStringA("Download begins\n");
  Progress();

  DWORD position, total;
  {
    CriticalSectionLock lock(&m_csWeb);
    position = m_nPosition;
    total = m_nTotal;
  }
  const bool toFile = m_szLocalFile[0] != 0;
  int fd = -1;
  const std::size_t memoryLimit = m_nMemoryLimit ? m_nMemoryLimit : kDefaultMemoryLimit;
  if (toFile) {
    std::string path = TargetFile();
    fd = position == 0 ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kLocalFileFlags, 0644)
                       : ::open(path.c_str(), O_WRONLY | O_CREAT | kLocalFileFlags, 0644);
    if (fd >= 0 && position != 0 && ::lseek(fd, position, SEEK_SET) < 0) {
      const int error = errno;
      ::close(fd);
      fd = -1;
      errno = error;
    }
    if (fd < 0) {
      const int error = errno;
      NoteFailure(kWebFailureLocalFile, static_cast<DWORD>(error), "cannot open %s: %s (errno %d)", m_szLocalFile,
                  std::strerror(error), error);
      OutputDebugStringA("Could not open save file\n");
      Progress();
      if (m_bNoRetry) return false;
      CloseRequest();
      return true;
    }
  } else {
    if (total > memoryLimit) {
      // Announced past the cap: refused before a byte is read.
      m_bTooLarge = 1;
      LogPrintf("CWebGetFile: the page is larger than the %zu bytes a page in memory may have\n", memoryLimit);
      NoteFailure(kWebFailureMemory, 0, "the page is larger than the %zu bytes a page in memory may have",
                  memoryLimit);
      CloseRequest();
      Progress();
      return false;
    }
    if (!m_pData) {
      std::size_t first = (static_cast<std::size_t>(total) / 256) * 256 + 256;
      m_pData = static_cast<BYTE*>(std::malloc(first + 10));
      if (!m_pData) m_pData = static_cast<BYTE*>(std::malloc((first = kFallbackReserve) + 10));
      m_nCapacity = m_pData ? first : 0;
    }
    CriticalSectionLock lock(&m_csWeb);
    m_nDataLen = position;
  }
  SaveFile file(fd);
  // What the memory buffer held before this attempt; the announced length
  // counts from here (a resumed answer announces only the rest).
  const DWORD heldBefore = m_nDataLen;
  bool memoryOk = toFile || Reserve(heldBefore);

  BYTE buffer[kReadSize];
  DWORD count = 0;
  bool readOk = false;
  bool stopped = false;
  // A ranged answer that brings more than its range would splice foreign
  // bytes in: what this attempt wrote is taken back and the resource
  // fetched again whole.
  bool overran = false;
  while (memoryOk) {
    readOk = InternetReadFile(request, buffer, kReadSize, &count) != 0;
    if (!readOk) {
      NoteInternetFailure("reading the body");
      break;
    }
    if (m_bRanged && static_cast<std::uint64_t>(m_nPosition) + count > total) {
      overran = true;
      break;
    }
    if (!toFile && count && m_nDataLen + static_cast<std::size_t>(count) > memoryLimit) {
      m_bTooLarge = 1;
      LogPrintf("CWebGetFile: the page is larger than the %zu bytes a page in memory may have\n", memoryLimit);
      NoteFailure(kWebFailureMemory, 0, "the page is larger than the %zu bytes a page in memory may have",
                  memoryLimit);
      memoryOk = false;
      break;
    }
    if (toFile) {
      if (count && !file.Write(buffer, count)) {
        readOk = false;
        break;
      }
    } else if (count) {
      if (m_nDataLen + static_cast<std::size_t>(count) > 0xFFFFFFFFu || !Reserve(m_nDataLen + count)) {
        NoteFailure(kWebFailureMemory, 0, "the page does not fit in memory (%u bytes so far)",
                    static_cast<unsigned>(m_nDataLen));
        memoryOk = false;
        break;
      }
      std::memcpy(m_pData + m_nDataLen, buffer, count);
    }
    {
      CriticalSectionLock lock(&m_csWeb);
      m_nPosition += count;
      m_nDataLen += count;
      stopped = m_bStop != 0;
    }
    if (!stopped) Progress();
    if (stopped || count == 0) break;
  }
  if (!file.Close()) readOk = false;
  if (file.Error())
    NoteFailure(kWebFailureLocalFile, static_cast<DWORD>(file.Error()), "cannot write %s: %s (errno %d)",
                m_szLocalFile, std::strerror(file.Error()), file.Error());
  if (overran) {
    if (toFile) {
      std::string path = TargetFile();
      if (::truncate(path.c_str(), position) != 0) readOk = false;
    }
    {
      CriticalSectionLock lock(&m_csWeb);
      m_nPosition = position;
      m_nDataLen = heldBefore;
    }
    OutputDebugStringA("Partial answer longer than its range\n");
    if (readOk && RestartWhole()) return true;
    OutputDebugStringA("Download failed.\n");
    Progress();
    return false;
  }
  if (!memoryOk) {
    // Out of memory (or past what a 32-bit length can say): trying again
    // would only end the same way.
    OutputDebugStringA("Download failed.\n");
    Progress();
    return false;
  }

  {
    CriticalSectionLock lock(&m_csWeb);
    total = m_nTotal;
    position = m_nPosition;
  }
  if (readOk && !stopped && (total == 0 || total <= position)) {
    OutputDebugStringA("Download Complete!\n");
    Progress();
    m_bDone = 1;
    if (m_nContentLength != 0) {
      std::size_t whole = static_cast<std::size_t>(heldBefore) + m_nContentLength;
      CriticalSectionLock lock(&m_csWeb);
      if (whole < m_nDataLen) m_nDataLen = static_cast<DWORD>(whole);
    }
    CloseRequest();
    return true;
  }
  if (stopped) m_bDone = 1;
  if (readOk && !stopped)
    NoteFailure(kWebFailureReceive, 0, "the body ended after %u of %u bytes", static_cast<unsigned>(position),
                static_cast<unsigned>(total));
  OutputDebugStringA("Download failed.\n");
  Progress();
  if (m_bStop || m_bNoRetry) return false;
  CloseRequest();
  return true;
}
