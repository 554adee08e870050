// One HTTP or HTTPS transfer at a time, into memory or into a local file, on
// a thread of its own (GetFile) or on the caller's (GetFileNow). Follows
// redirects (301, 302, 303, 307, 308; at most 10 hops), resumes interrupted
// transfers with byte ranges (a resume the server answers wrongly is fetched
// again whole), retries with a growing pause unless told not to, and can be
// stopped from another thread. A derived class hears about the transfer
// through the notifications, which run on the transfer's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/internet.h"
#include "platform/printf_format.h"
#include "platform/sync.h"
#include "platform/win32.h"
#include "relaycomms/web_failure.h"

class CWebGetFile {
 public:
  // Sizes of the text buffers; longer texts are refused.
  static constexpr DWORD kUrlSize = 1024;
  static constexpr DWORD kLocalFileSize = 260;
  static constexpr DWORD kPostDataSize = 10240;
  static constexpr DWORD kRawHeadersSize = 10240;
  static constexpr DWORD kUrlPartSize = 1024;

  // Flags of GetFile and GetFileNow.
  static constexpr DWORD kFlagQueryAsPost = 2;   // send the address's query string as the body
  static constexpr DWORD kFlagLatin1ToUtf8 = 4;  // convert the body from Latin-1 to UTF-8

  // Codes of OnFailed.
  static constexpr DWORD kFailedSession = 0;   // no session or connection
  static constexpr DWORD kFailedRequest = 1;   // request refused or server error
  static constexpr DWORD kFailedDownload = 2;  // download failed or stopped

  // Redirects followed within one transfer; one more is a failure.
  static constexpr DWORD kMaxRedirects = 10;
  // Default cap on a transfer into memory: bytes beyond it fail the download.
  static constexpr std::size_t kDefaultMemoryLimit = 64u * 1024 * 1024;
  // Pause before a retry: starts at kRetryFirstPauseMs, doubles after every
  // attempt that brought no new byte, never exceeds kRetryMaxPauseMs.
  static constexpr DWORD kRetryFirstPauseMs = 500;
  static constexpr DWORD kRetryMaxPauseMs = 30000;

  CWebGetFile();
  CWebGetFile(const CWebGetFile&) = delete;
  CWebGetFile& operator=(const CWebGetFile&) = delete;

  virtual void OnProgress() {}
  virtual void OnComplete() {}
  virtual void OnFailed(DWORD code) { (void)code; }
  // A request that GetFile or GetFileNow refused before anything started (a
  // text too long for its buffer, an address that is not http or https).
  // The transfer state of the previous request is untouched.
  virtual void OnRefused() { OnFailed(kFailedRequest); }
  virtual ~CWebGetFile();

  // Starts the transfer on a new thread; false when the thread could not be
  // made or the request was refused (OnRefused has then been called).
  // localFile and postData may be null. Requests from several threads are
  // taken one at a time; a request made while a transfer runs on another
  // thread stops that transfer first (GetFile and GetFileNow alike).
  bool GetFile(const char* url, const char* localFile, const char* postData, DWORD flags);
  // Runs the transfer on the calling thread; true when it finished.
  bool GetFileNow(const char* url, const char* localFile, const char* postData, DWORD flags);
  void StopDownload();
  void GetCounts(DWORD* received, DWORD* expected);
  bool IsFinished();

  // True while a transfer runs (on any thread), including its last
  // notification.
  bool IsTransferRunning() const { return m_nRunning.load() > 0; }
  // True on the thread that runs the current transfer.
  bool IsTransferThread() const;
  // Stops a running transfer and waits until its thread has left this
  // object. Called by the destructor; a derived class calls it first in its
  // own destructor so that no notification reaches a half-destroyed object.
  // Does not wait when called on the transfer's own thread.
  void EndTransfer();

  // For the process's exit: refuses every new transfer from now on, stops
  // the running ones and waits (up to `waitMs` each) until their threads
  // have left them, so that no transfer thread is still using the client or
  // TLS libraries while they are torn down.
  static void EndAllTransfers(DWORD waitMs);

  // Why the last transfer failed (kind kWebFailureNone when it did not);
  // true when it failed.
  bool LastFailure(RelayWebFailure* out);

 protected:
  // Serialises starting, replacing and stopping transfers. Recursive: a
  // request stops the transfer it replaces while holding it.
  std::recursive_mutex m_mxRequest;
  // Set while a request holds m_mxRequest and waits for the running transfer
  // to end; a request from that transfer's own thread is then dropped.
  std::atomic<bool> m_bReplacing{false};
  // Stops a transfer running on another thread and waits until it has left
  // Run; the caller holds m_mxRequest.
  void StopRunningTransfer();
  // Whether the request fits the buffers and is an http or https address
  // with a host; logs the reason when not.
  bool CheckRequest(const char* url, const char* localFile, const char* postData, DWORD flags) const;
  // Takes m_mxRequest for a new request; false when the request is dropped
  // (made on the transfer's thread while another thread replaces it).
  bool LockForRequest(std::unique_lock<std::recursive_mutex>& lock);
  // GetFileNow in two halves, for a caller that holds m_mxRequest while the
  // request is set up but not while it runs: BeginNow prepares (false when
  // refused or dropped), RunNow runs it on the calling thread.
  bool BeginNow(const char* url, const char* localFile, const char* postData, DWORD flags);
  bool RunNow();
  // Cap for the next transfer into memory (0 = kDefaultMemoryLimit); a
  // derived class sets it before GetFile/GetFileNow.
  std::size_t m_nMemoryLimit = kDefaultMemoryLimit;
  // The retry pauses (see kRetryFirstPauseMs); a derived class may change
  // them before a request.
  DWORD m_nRetryFirstPauseMs = kRetryFirstPauseMs;
  DWORD m_nRetryMaxPauseMs = kRetryMaxPauseMs;

  std::atomic<HANDLE> m_hWebThread{nullptr};
  BYTE m_bDone = 0;
  URL_COMPONENTSA m_ucUrl{};
  BYTE* m_pData = nullptr;
  DWORD m_nDataLen = 0;
  DWORD m_nContentLength = 0;
  char m_szUrl[kUrlSize];
  char m_szLocalFile[kLocalFileSize];
  char m_szPostData[kPostDataSize];
  char m_szRawHeaders[kRawHeadersSize];
  std::atomic<DWORD> m_dwWebThreadId{0xFFFFFFFFu};
  DWORD m_nPosition = 0;
  DWORD m_nTotal = 0;
  std::atomic<BYTE> m_bStop{0};
  std::atomic<BYTE> m_bFinished{0};
  std::atomic<HINTERNET> m_hRequest{nullptr};
  std::atomic<HINTERNET> m_hSession{nullptr};
  std::atomic<HINTERNET> m_hConnection{nullptr};
  std::int32_t m_tStarted = 0;
  CRITICAL_SECTION m_csWeb;
  BYTE m_bNoRetry = 0;
  BYTE m_bQueryAsPost = 0;

 private:
  static DWORD WINAPI ThreadMain(void* self);
  // The exit code StopDownload terminates the transfer thread with; the
  // thread's own procedure returns 0.
  static constexpr DWORD kTerminatedExitCode = 0xDEAD;
  // Where TerminateThread ends the thread (kTerminateEndsThread): waits for
  // it to be gone and takes off the running count it can no longer drop.
  void ForgetTerminatedThread(HANDLE thread);

  // Checks the sizes and copies the request in; false when refused.
  bool Prepare(const char* url, const char* localFile, const char* postData, DWORD flags);
  bool SplitUrl();
  void Run();
  bool OpenSession();
  bool Wait(DWORD milliseconds);
  // Waits before the next attempt; false when stopped.
  bool RetryPause();
  // Starts the resource over from byte 0, into a fresh file when the
  // transfer goes to one; false when that was already tried.
  bool RestartWhole();
  // The file the bytes go to: the local file, or its fresh copy while the
  // resource is fetched again whole.
  std::string TargetFile() const;
  // Moves a completed fresh copy over the local file; false on failure.
  bool CommitWholeFile();
  void DropWholeFile();
  bool SendRequest();
  bool ParseReturnHeader();
  bool Download();
  void Progress();
  void CloseRequest();
  void CloseConnectionAndSession();
  // Grows the memory buffer to hold at least `needed` bytes.
  bool Reserve(std::size_t needed);

  // Records why the transfer is failing, as "ADDRESS: CAUSE"; the latest
  // record stands. NoteInternetFailure takes the kind and the cause from the
  // internet layer's last error on this thread, after `what` failed.
  void NoteFailure(DWORD kind, DWORD detail, const char* format, ...) RC_PRINTF_FORMAT(4, 5);
  void NoteInternetFailure(const char* what);
  // Logs the recorded reason just before OnFailed; a failure that recorded
  // none is logged as what its code says.
  void LogFailure(DWORD code);

  // Refuses the request once EndAllTransfers has run.
  static bool RefusedAtExit();

  RelayWebFailure m_cFailure{};  // under m_csWeb
  std::size_t m_nCapacity = 0;   // bytes m_pData can hold
  std::mutex m_mxWait;           // with m_cvWait: waits that a stop ends at once
  std::condition_variable m_cvWait;
  DWORD m_nRedirects = 0;          // hops taken by this transfer
  DWORD m_nPauseMs = 0;            // the next retry pause, before jitter
  DWORD m_nAttemptStart = 0;       // m_nPosition when the attempt was sent
  DWORD m_nRangeStart = 0;         // where the 206 answer says its bytes start
  BYTE m_bRanged = 0;              // the answer is a 206 whose total is known
  BYTE m_bFollow = 0;              // the attempt ended in a redirect or a restart
  BYTE m_bWhole = 0;               // fetching again from byte 0 (fresh file)
  BYTE m_bTooLarge = 0;            // the memory cap was reached
  std::atomic<int> m_nRunning{0};  // transfers inside Run or about to be
};
