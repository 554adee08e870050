// Answering questions about the response header.
#include "platform/posix/internet_internal.h"

using namespace internet_detail;

BOOL HttpQueryInfoA(HINTERNET request, DWORD query, void* buffer, DWORD* length, DWORD* index) {
  auto r = LookupAs<Request>(request, Kind::kRequest);
  if (!r) return FALSE;
  if (!length) {
    SetLastError(kErrorInvalidParameter);
    return FALSE;
  }
  // A send clears and refills the fields Answer reads, so the lock is held until the answer is
  // complete.
  std::lock_guard<std::mutex> guard(r->busy);
  // False until HttpSendRequestA has received a final header, and again after a failed resend.
  if (!r->sent) {
    SetLastError(kInternetErrorIncorrectHandleState);
    return FALSE;
  }
  if (DWORD error = internet_header::Answer(*r, query, buffer, length, index)) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
