// Driving a transfer: one libcurl multi handle per request, run on the
// calling thread, woken early when another thread closes the handle.
#include <algorithm>

#include "platform/posix/internet_internal.h"

namespace internet_detail {

// Several curl codes share one Windows error here, and a code without a case of its own becomes
// the internal error.
DWORD MapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_OK: return 0;
    case CURLE_UNSUPPORTED_PROTOCOL: return kInternetErrorUnrecognizedScheme;
    case CURLE_URL_MALFORMAT: return kInternetErrorInvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return kInternetErrorNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kInternetErrorCannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return kInternetErrorTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return kInternetErrorSecureFailure;
    case CURLE_SSL_CONNECT_ERROR: return kInternetErrorSecurityChannel;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY: return kHttpErrorInvalidServerResponse;
    case CURLE_SEND_ERROR: return kInternetErrorConnectionReset;
    case CURLE_ABORTED_BY_CALLBACK: return kInternetErrorCancelled;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR: return kInternetErrorConnectionAborted;
    default: return kInternetErrorInternal;
  }
}

// Picks the most specific message available. The idle timeout comes first because Pump detects it
// itself, so curl may have no result for it. Its seconds are cut to whole ones: a limit of 1500 ms
// reads as 1 second.
void SetTransferError(const Request& r, DWORD error) {
  std::string text;
  if (error == kInternetErrorTimeout)
    text = "no data received for " + std::to_string(r.receiveTimeoutMs.load() / 1000) + " seconds";
  else if (r.errorText[0])
    text = r.errorText;
  else if (r.result != CURLE_OK)
    text = curl_easy_strerror(r.result);
  SetLastError(error, text);
}

// Runs the transfer until done() holds, curl reports the end, or an error stops it. A return of 0
// does not mean success: a transfer that failed also ends this way, with the reason left in
// r.result.
DWORD Pump(Request& r, const std::function<bool()>& done) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    if (r.closed) return kInternetErrorCancelled;
    int running = 0;
    if (curl_multi_perform(r.multi, &running) != CURLM_OK) return kInternetErrorInternal;
    int left = 0;
    // The result code arrives only through this message queue; the running count alone would not
    // say why a transfer ended.
    while (CURLMsg* msg = curl_multi_info_read(r.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == r.easy) {
        r.transferDone = true;
        r.result = msg->data.result;
      }
    }
    if (done() || r.transferDone) return 0;
    if (r.closed) return kInternetErrorCancelled;

    int waitMs = 1000;
    DWORD limit = r.receiveTimeoutMs;
    // A limit of 0 or INFINITE means none; the loop then still wakes at least once a second.
    if (limit && limit != INFINITE) {
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r.lastActivity);
      if (idle.count() >= static_cast<long long>(limit)) return kInternetErrorTimeout;
      // With a limit of 30000 ms and 29400 ms idle, the wait is 600 ms, so the timeout is noticed
      // on time.
      waitMs = static_cast<int>(std::min<long long>(waitMs, limit - idle.count()));
    }
    if (curl_multi_poll(r.multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) return kInternetErrorInternal;
  }
}

}  // namespace internet_detail
