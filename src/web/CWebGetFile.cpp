// Setting up, starting, stopping and tearing down transfers.
#include "web/CWebGetFile.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_set>

#include "base/log.h"
#include "platform/debug_output.h"
#include "platform/thread.h"

namespace {

// Every transfer object alive, for EndAllTransfers. Never destroyed: objects
// may still go away while the process exits.
struct LiveTransfers {
  std::mutex mutex;
  std::unordered_set<CWebGetFile*> set;
};
LiveTransfers& Live() {
  static LiveTransfers* live = new LiveTransfers;
  return *live;
}
std::atomic<bool> g_bExiting{false};

}  // namespace

CWebGetFile::CWebGetFile() {
  {
    std::lock_guard<std::mutex> lock(Live().mutex);
    Live().set.insert(this);
  }
  m_szUrl[0] = m_szLocalFile[0] = m_szPostData[0] = m_szRawHeaders[0] = 0;
  m_ucUrl.dwStructSize = sizeof m_ucUrl;
  m_ucUrl.dwSchemeLength = m_ucUrl.dwHostNameLength = m_ucUrl.dwUserNameLength = kUrlPartSize;
  m_ucUrl.dwPasswordLength = m_ucUrl.dwUrlPathLength = m_ucUrl.dwExtraInfoLength = kUrlPartSize;
  InitializeCriticalSection(&m_csWeb);
  OutputDebugStringA("Setting thread to null in constructor\n");
}

CWebGetFile::~CWebGetFile() {
  {
    std::lock_guard<std::mutex> lock(Live().mutex);
    Live().set.erase(this);
  }
  EndTransfer();
  if (HANDLE thread = m_hWebThread.exchange(nullptr)) CloseHandle(thread);
  DeleteCriticalSection(&m_csWeb);
  Sleep(10);
  for (LPSTR part : {m_ucUrl.lpszScheme, m_ucUrl.lpszHostName, m_ucUrl.lpszUserName, m_ucUrl.lpszPassword,
                     m_ucUrl.lpszUrlPath, m_ucUrl.lpszExtraInfo})
    std::free(part);
  std::free(m_pData);
}

void CWebGetFile::EndTransfer() {
  if (m_tStarted != 0 && !IsFinished()) StopDownload();
  if (IsTransferThread()) return;
  // A thread that would not stop in time may still be on its way out (in a
  // host callback, say); this object must outlive it.
  while (m_nRunning.load() > 0) Sleep(5);
}

void CWebGetFile::EndAllTransfers(DWORD waitMs) {
  g_bExiting = true;
  std::lock_guard<std::mutex> lock(Live().mutex);
  for (CWebGetFile* transfer : Live().set) {
    if (!transfer->IsTransferRunning() || transfer->IsTransferThread()) continue;
    transfer->StopDownload();
    // Bounded: a host callback that never returns must not hold up the
    // process's exit for ever.
    for (DWORD waited = 0; transfer->IsTransferRunning() && waited < waitMs; waited += 5) Sleep(5);
  }
}

bool CWebGetFile::RefusedAtExit() {
  if (!g_bExiting) return false;
  LogLine("CWebGetFile: request refused, the process is exiting\n");
  return true;
}

bool CWebGetFile::IsTransferThread() const {
  return m_nRunning.load() > 0 && m_dwWebThreadId.load() == GetCurrentThreadId();
}

bool CWebGetFile::CheckRequest(const char* url, const char* localFile, const char* postData, DWORD flags) const {
  // The buffers are fixed; a text that does not fit is refused before any
  // state of the previous transfer is touched.
  const char* refused = nullptr;
  DWORD limit = 0;
  std::size_t postLength = postData ? std::strlen(postData) : 0;
  if (postData && (flags & kFlagLatin1ToUtf8)) {
    postLength = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(postData); *p; ++p)
      postLength += *p < 0x80 ? 1 : 2;
  }
  if (!url || std::strlen(url) >= kUrlSize) {
    refused = "address";
    limit = kUrlSize - 1;
  } else if (localFile && std::strlen(localFile) >= kLocalFileSize) {
    refused = "local file name";
    limit = kLocalFileSize - 1;
  } else if (postLength >= kPostDataSize) {
    refused = "post data";
    limit = kPostDataSize - 1;
  }
  if (refused) {
    LogPrintf("CWebGetFile: request refused, the %s is longer than %u characters\n", refused,
              static_cast<unsigned>(limit));
    return false;
  }
  // Only http and https are fetched. Any other address is refused here,
  // before anything starts, rather than failing later on the transfer's
  // thread.
  URL_COMPONENTSA parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = 1;  // null buffers: point into the address
  if (!InternetCrackUrlA(url, 0, 0, &parts) || (parts.nScheme != kSchemeHttp && parts.nScheme != kSchemeHttps) ||
      parts.dwHostNameLength == 0) {
    LogLine("CWebGetFile: request refused, only http and https addresses with a host are fetched\n");
    return false;
  }
  return true;
}

bool CWebGetFile::Prepare(const char* url, const char* localFile, const char* postData, DWORD flags) {
  if (!CheckRequest(url, localFile, postData, flags)) return false;

  m_bQueryAsPost = (flags & kFlagQueryAsPost) ? 1 : 0;
  m_szPostData[0] = 0;
  m_nContentLength = 0;
  {
    CriticalSectionLock lock(&m_csWeb);
    m_nDataLen = 0;
  }
  std::free(m_pData);
  m_pData = nullptr;
  m_nCapacity = 0;

  std::strcpy(m_szUrl, url);
  std::strcpy(m_szLocalFile, localFile ? localFile : "");
  if (postData) std::strcpy(m_szPostData, postData);
  SplitUrl();

  if (m_bQueryAsPost && !m_szPostData[0] && m_ucUrl.lpszExtraInfo[0] == '?') {
    if (char* query = std::strchr(m_ucUrl.lpszUrlPath, '?')) *query = 0;
    // The query is part of a checked address, so it fits the post buffer.
    std::strcat(m_szPostData, m_ucUrl.lpszExtraInfo + 1);
  }
  if (flags & kFlagLatin1ToUtf8) {
    static thread_local char converted[2 * kPostDataSize + 1];
    Latin1ToUtf8(m_szPostData, converted);
    std::strcpy(m_szPostData, converted);  // checked above: fits
  }
  {
    CriticalSectionLock lock(&m_csWeb);
    m_bStop = 0;
    m_bFinished = 0;
    m_nPosition = 0;
    m_nTotal = 0;
    m_cFailure = RelayWebFailure{};
  }
  m_nRedirects = 0;
  m_nPauseMs = m_nRetryFirstPauseMs;
  m_bRanged = m_bFollow = m_bWhole = m_bTooLarge = 0;
  m_tStarted = static_cast<std::int32_t>(std::time(nullptr));
  return true;
}

bool CWebGetFile::SplitUrl() {
  for (auto [part, length] : {std::pair{&m_ucUrl.lpszScheme, &m_ucUrl.dwSchemeLength},
                              std::pair{&m_ucUrl.lpszHostName, &m_ucUrl.dwHostNameLength},
                              std::pair{&m_ucUrl.lpszUserName, &m_ucUrl.dwUserNameLength},
                              std::pair{&m_ucUrl.lpszPassword, &m_ucUrl.dwPasswordLength},
                              std::pair{&m_ucUrl.lpszUrlPath, &m_ucUrl.dwUrlPathLength},
                              std::pair{&m_ucUrl.lpszExtraInfo, &m_ucUrl.dwExtraInfoLength}}) {
    if (!*part) *part = static_cast<LPSTR>(std::calloc(kUrlPartSize, 1));
    if (!*part) std::abort();  // 6 KiB could not be had: nothing sensible is left to do
    std::memset(*part, 0, kUrlPartSize);
    *length = kUrlPartSize;
  }
  m_ucUrl.nScheme = kSchemeUnknown;
  m_ucUrl.nPort = 0;
  if (!InternetCrackUrlA(m_szUrl, 0, 0, &m_ucUrl)) return false;
  // Path and query come from one address shorter than a part buffer.
  std::strncat(m_ucUrl.lpszUrlPath, m_ucUrl.lpszExtraInfo, kUrlPartSize - 1 - std::strlen(m_ucUrl.lpszUrlPath));
  return true;
}

DWORD WINAPI CWebGetFile::ThreadMain(void* self) {
  CWebGetFile* transfer = static_cast<CWebGetFile*>(self);
  transfer->Run();
  InternetEndThread();
  transfer->m_nRunning.fetch_sub(1);  // the last touch of the object
  return 0;
}

bool CWebGetFile::LockForRequest(std::unique_lock<std::recursive_mutex>& lock) {
  // On the transfer's own thread (a notification starting the next request)
  // the lock may be held by a host thread that is waiting for this very
  // transfer to end: that newer request replaces this one, so this one is
  // dropped instead of waiting for ever.
  // The holder may also be a host thread that is only finishing the start
  // of this very transfer (a fast answer can complete before it returns);
  // that one lets go at once, so the next request waits for it. Only a
  // holder that is replacing the transfer (m_bReplacing) drops it.
  if (IsTransferThread()) {
    for (;;) {
      if (lock.try_lock()) return true;
      if (m_bReplacing.load()) break;
      Sleep(1);
    }
    LogLine("CWebGetFile: request dropped, a newer request replaces this transfer\n");
    return false;
  }
  lock.lock();
  return true;
}

bool CWebGetFile::GetFile(const char* url, const char* localFile, const char* postData, DWORD flags) {
  if (RefusedAtExit()) return false;
  std::unique_lock<std::recursive_mutex> lock(m_mxRequest, std::defer_lock);
  if (!LockForRequest(lock)) return false;
  // A refused request leaves a running transfer alone.
  if (!CheckRequest(url, localFile, postData, flags)) {
    OnRefused();
    return false;
  }
  if (IsTransferRunning() && !IsTransferThread()) {
    m_bReplacing = true;
    StopRunningTransfer();
    m_bReplacing = false;
  }
  Prepare(url, localFile, postData, flags);  // checked: cannot refuse
  OutputDebugStringA("Creating thread in WebGetFile GetFile\n");
  if (m_hWebThread.load()) {
    OutputDebugStringA("----------- Reusing CWebGetFile object... ----------------\n");
    OutputDebugStringA("----------- Are you deleting the previous thread handle? ----------------\n");
  }
  m_nRunning.fetch_add(1);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &ThreadMain, this, 0, &id);
  if (!thread) {
    m_nRunning.fetch_sub(1);
    return false;
  }
  m_hWebThread = thread;
  return true;
}

bool CWebGetFile::GetFileNow(const char* url, const char* localFile, const char* postData, DWORD flags) {
  return BeginNow(url, localFile, postData, flags) && RunNow();
}

bool CWebGetFile::BeginNow(const char* url, const char* localFile, const char* postData, DWORD flags) {
  if (RefusedAtExit()) return false;
  std::unique_lock<std::recursive_mutex> lock(m_mxRequest, std::defer_lock);
  if (!LockForRequest(lock)) return false;
  // A refused request leaves a running transfer alone.
  if (!CheckRequest(url, localFile, postData, flags)) {
    OnRefused();
    return false;
  }
  if (IsTransferRunning() && !IsTransferThread()) {
    m_bReplacing = true;
    StopRunningTransfer();
    m_bReplacing = false;
  }
  Prepare(url, localFile, postData, flags);  // checked: cannot refuse
  // Counted and named as running before the lock goes, so that a request
  // from another thread finds this one and stops it.
  m_nRunning.fetch_add(1);
  m_dwWebThreadId = GetCurrentThreadId();
  return true;
}

bool CWebGetFile::RunNow() {
  Run();
  m_nRunning.fetch_sub(1);
  return IsFinished();
}

void CWebGetFile::StopRunningTransfer() {
  StopDownload();
  // A transfer on another host thread (GetFileNow) has no thread handle for
  // StopDownload to wait on: closing its handles ends a send or read that is
  // waiting on the network, and it sees the stop at its next step.
  while (m_nRunning.load() > 0) {
    if (m_bStop) {
      CloseRequest();
      CloseConnectionAndSession();
    }
    Sleep(5);
  }
}

void CWebGetFile::GetCounts(DWORD* received, DWORD* expected) {
  CriticalSectionLock lock(&m_csWeb);
  if (received) *received = m_nPosition;
  if (expected) *expected = m_nTotal;
}

void CWebGetFile::ForgetTerminatedThread(HANDLE thread) {
  // Termination is asynchronous: the thread is gone once its handle is
  // signalled.
  if (WaitForSingleObject(thread, 5000) != WAIT_OBJECT_0) return;
  DWORD code = 0;
  // A thread that ended on its own just before took its count off itself.
  if (!GetExitCodeThread(thread, &code) || code != kTerminatedExitCode) return;
  // It never reached the end of ThreadMain, so the count it holds would keep
  // every wait for the transfer (the destructor's among them) waiting for
  // ever. Never below 0: the count may already have been taken off in the
  // last instructions before the thread was stopped.
  for (int running = m_nRunning.load(); running > 0 && !m_nRunning.compare_exchange_weak(running, running - 1);) {
  }
}

bool CWebGetFile::IsFinished() {
  CriticalSectionLock lock(&m_csWeb);
  return m_bFinished != 0;
}

void CWebGetFile::StopDownload() {
  {
    CriticalSectionLock lock(&m_csWeb);
    if (!m_bFinished) m_bStop = 1;
  }
  {
    // Ends a retry pause at once.
    std::lock_guard<std::mutex> wake(m_mxWait);
  }
  m_cvWait.notify_all();
  if (IsTransferThread()) {
    LogLine("****!!!!**** You can't call StopDownload() from the download thread\n");
    return;
  }
  // Not while a request from another thread is starting or replacing a
  // transfer: the thread handle below is theirs to hand on.
  std::lock_guard<std::recursive_mutex> request(m_mxRequest);
  HANDLE thread = m_hWebThread.load();
  if (thread && m_bStop) {
    LogLine("CWebGetFile::StopDownload() - Terminating --- ");
    bool ended = WaitForSingleObject(thread, 1000) == WAIT_OBJECT_0;
    if (!ended) {
      // Closing the handles breaks a read or a send that is waiting on the
      // network.
      if (m_hRequest.load()) {
        LogLine("the hard way\n");
        CloseRequest();
      } else {
        LogLine("the semi-hard way\n");
      }
      CloseConnectionAndSession();
      ended = WaitForSingleObject(thread, 1000) == WAIT_OBJECT_0;
      if (!ended) {
        LogLine("*****!!!!!***** Sorry - can't get the download to stop - we are in trouble\n");
        bool terminated;
        {
          CriticalSectionLock lock(&m_csWeb);
          terminated = TerminateThread(thread, kTerminatedExitCode) != 0;
        }
        if (terminated && kTerminateEndsThread) ForgetTerminatedThread(thread);
      }
    }
    if (ended) LogLine("the download has been stopped\n");
  }
  {
    CriticalSectionLock lock(&m_csWeb);
    m_bFinished = 1;
  }
  LogLine("CWebGetFile::StopDownload() - Cleaning up old web thread handle\n");
  if (HANDLE old = m_hWebThread.exchange(nullptr)) CloseHandle(old);
}

void CWebGetFile::CloseRequest() {
  if (HINTERNET h = m_hRequest.exchange(nullptr)) InternetCloseHandle(h);
}

void CWebGetFile::CloseConnectionAndSession() {
  if (HINTERNET h = m_hConnection.exchange(nullptr)) InternetCloseHandle(h);
  if (HINTERNET h = m_hSession.exchange(nullptr)) InternetCloseHandle(h);
}
