// The comms object's web requests: GetWebPage and the transfer's
// notifications, reported to the host's callback object or to the upgrade.
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "comms/CIRelayObject.h"
#include "platform/thread.h"

namespace {
constexpr std::size_t kRequestBufferSize = 2048;
// Master version and index files are cabinets of a few KB (an index names
// each module in a line or two). 1 MiB leaves room for an index hundreds of
// times larger than any real one, and stops a hostile or mistaken location
// long before it costs the client memory.
constexpr std::size_t kUpgradeFileLimit = 1024 * 1024;
}  // namespace

relaycomms::rc_bool CIRelayObject::GetWebPage(const char* address, const char* postData, const char* localFile,
                                              relaycomms::rc_bool retry, relaycomms::rc_bool threaded) {
  // Requests from several host threads are taken one at a time: each one
  // replaces the transfer state of the last.
  std::unique_lock<std::recursive_mutex> lock(m_mxRequest, std::defer_lock);
  if (!LockForRequest(lock)) return 0;

  char url[kRequestBufferSize];
  char post[kRequestBufferSize];
  bool withPost = postData && *postData;
  if (!address) {
    LogLine("CIRelayObject::GetWebPage() - request refused, no address\n");
    OnRefused();
    return 0;
  }
  if (std::strlen(address) >= sizeof url || (withPost && std::strlen(postData) >= sizeof post)) {
    LogPrintf("CIRelayObject::GetWebPage() - request refused, the %s is longer than %u characters\n",
              std::strlen(address) >= sizeof url ? "address" : "post data",
              static_cast<unsigned>(kRequestBufferSize - 1));
    OnRefused();
    return 0;
  }
  std::strcpy(url, address);
  post[0] = 0;
  if (withPost) std::strcpy(post, postData);
  ApplySubstitutions(url, sizeof url);
  if (postData) ApplySubstitutions(post, sizeof post);
  // Refused before the running transfer is stopped: a request that cannot
  // be made replaces nothing.
  if (!CheckRequest(url, localFile, post, kFlagQueryAsPost | 1)) {
    OnRefused();
    return 0;
  }

  // One transfer state serves every request: a transfer still running would
  // go on writing into the new one, so it is stopped first. (On the transfer's
  // own thread, a notification is starting the next request: nothing runs.)
  // The replaced transfer was abandoned by the host, not failed: it ends
  // without OnDone and does not hold back the completions that follow.
  if (IsTransferRunning() && !IsTransferThread()) {
    m_bReplacingTransfer = 1;
    m_bReplacing = true;
    StopRunningTransfer();
    m_bReplacing = false;
    m_bReplacingTransfer = 0;
  }
  // A request made while no upgrade run is under way is the host's own: an
  // earlier failure must not hold back its report. During a run the
  // transfer-failed byte keeps a failed chain from acting on stray
  // completions.
  const bool forUpgrade = m_cUpgrade.m_nUpgradeStage != STAGE_IDLE;
  if (!forUpgrade) m_cUpgrade.m_bTransferFailed = 0;
  m_nMemoryLimit = forUpgrade ? kUpgradeFileLimit : kDefaultMemoryLimit;
  m_bNoRetry = retry ? 0 : 1;
  if (!threaded) {
    if (!BeginNow(url, localFile, post, kFlagQueryAsPost | 1)) return 0;
    lock.unlock();  // a later request from another thread may stop this one
    return RunNow() ? 1 : 0;
  }
  try {
    if (HANDLE previous = m_hWebThread.load()) AddOldWebThread(previous);
  } catch (...) {
    LogLine("CIRelayObject::GetWebPage() - GP while storing previous web thread handle\n");
  }
  return GetFile(url, localFile, post, kFlagQueryAsPost | 1) ? 1 : 0;
}

void CIRelayObject::OnProgress() {
  DWORD received = 0, expected = 0;
  GetCounts(&received, &expected);
  if (IRelayNotify* notify = m_pcNotify.load())
    notify->OnWebProgress(m_cUpgrade.IsPackageStage() ? 1 : 0, received, expected);
}

void CIRelayObject::OnComplete() {
  if (m_cUpgrade.OnComplete(m_pData, m_nDataLen) != CUpgrade::Completion::kForHost) return;
  if (IRelayNotify* notify = m_pcNotify.load()) notify->OnWebPage(m_pData, m_nDataLen);
}

void CIRelayObject::OnFailed(DWORD code) {
  if (m_bReplacingTransfer) return;
  // Marked failed before the host hears of it, so that a host that starts
  // the upgrade again from OnDone is not held back by this failure.
  bool upgrading = m_cUpgrade.OnFailed();
  if (IRelayNotify* notify = m_pcNotify.load()) notify->OnDone(upgrading ? 3 : code);
}

// A refused request of the host is reported by GetWebPage's false result
// alone (no OnDone as well), and sets no transfer-failed byte: the next
// request is reported as usual. An upgrade step ignores that result, so a
// refused upgrade transfer ends the run as a failed one does (OnDone(3)).
void CIRelayObject::OnRefused() {
  if (m_cUpgrade.m_nUpgradeStage != STAGE_IDLE) OnFailed(kFailedRequest);
}
