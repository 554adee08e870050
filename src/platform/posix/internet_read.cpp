// Pulling the body: the caller's reads resume the transfer only when the
// last receive buffer has been handed over.
#include <algorithm>
#include <cstring>

#include "platform/posix/internet_internal.h"

using namespace internet_detail;

BOOL InternetReadFile(HINTERNET request, void* buffer, DWORD toRead, DWORD* read) {
  if (read) *read = 0;
  auto r = LookupAs<Request>(request, Kind::kRequest);
  if (!r) return FALSE;
  if (!read || (!buffer && toRead)) {
    SetLastError(kErrorInvalidParameter);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(r->busy);
  if (!r->sent) {
    SetLastError(kInternetErrorIncorrectHandleState);
    return FALSE;
  }
  if (toRead == 0) return TRUE;
  for (;;) {
    if (r->closed) {
      SetLastError(kInternetErrorCancelled);
      return FALSE;
    }
    std::size_t available = r->pending.size() - r->pendingPos;
    if (available) {
      std::size_t n = std::min<std::size_t>(available, toRead);
      std::memcpy(buffer, r->pending.data() + r->pendingPos, n);
      r->pendingPos += n;
      *read = static_cast<DWORD>(n);
      return TRUE;
    }
    if (r->transferDone) {
      if (r->result == CURLE_OK) return TRUE;  // end of the body
      SetTransferError(*r, MapCurlError(r->result));
      return FALSE;
    }
    if (r->paused) {
      r->paused = false;
      r->lastActivity = std::chrono::steady_clock::now();
      // May hand the held buffer to the body callback at once.
      curl_easy_pause(r->easy, CURLPAUSE_CONT);
      continue;
    }
    r->lastActivity = std::chrono::steady_clock::now();
    if (DWORD error = Pump(*r, [&] { return r->pendingPos < r->pending.size(); })) {
      SetTransferError(*r, error);
      return FALSE;
    }
  }
}
