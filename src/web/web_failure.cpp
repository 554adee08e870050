// Why a transfer failed: recorded where the failure is seen, logged once when
// the transfer reports it, and kept for the host (GetWebFailure).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "web/CWebGetFile.h"

namespace {

struct InternetErrorKind {
  DWORD error;
  DWORD kind;
  const char* words;
};

// The error numbers the internet layer gives for a failed send or read.
constexpr InternetErrorKind kInternetErrors[] = {
    {kInternetErrorNameNotResolved, kWebFailureResolve, "cannot resolve the host name"},
    {kInternetErrorCannotConnect, kWebFailureConnect, "cannot connect"},
    {kInternetErrorSecureFailure, kWebFailureCertificate, "server certificate not accepted"},
    {kInternetErrorSecurityChannel, kWebFailureTls, "TLS handshake failed"},
    {kInternetErrorTimeout, kWebFailureTimeout, "timed out"},
    {kInternetErrorInvalidUrl, kWebFailureAddress, "malformed address"},
    {kInternetErrorUnrecognizedScheme, kWebFailureAddress, "unsupported scheme"},
    {kInternetErrorConnectionAborted, kWebFailureReceive, "connection broken"},
    {kInternetErrorConnectionReset, kWebFailureReceive, "connection reset"},
    {kHttpErrorInvalidServerResponse, kWebFailureReceive, "no valid HTTP answer"},
    {kInternetErrorCancelled, kWebFailureStopped, "stopped"},
};

}  // namespace

void CWebGetFile::NoteFailure(DWORD kind, DWORD detail, const char* format, ...) {
  char cause[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(cause, sizeof cause, format, args);
  va_end(args);
  CriticalSectionLock lock(&m_csWeb);
  m_cFailure.kind = kind;
  m_cFailure.detail = detail;
  // Cut to the record's size if it must be: the address and the start of
  // the cause say enough.
  std::string text = std::string(m_szUrl[0] ? m_szUrl : "(no address)") + ": " + cause;
  text.resize(std::min(text.size(), sizeof m_cFailure.text - 1));
  std::memcpy(m_cFailure.text, text.c_str(), text.size() + 1);
}

void CWebGetFile::NoteInternetFailure(const char* what) {
  DWORD error = InternetGetLastError();
  char text[512] = "";
  DWORD length = sizeof text;
  DWORD ignored = 0;
  if (!InternetGetLastResponseInfoA(&ignored, text, &length)) text[0] = 0;
  for (const InternetErrorKind& k : kInternetErrors) {
    if (k.error != error) continue;
    if (text[0])
      NoteFailure(k.kind, error, "%s: %s", k.words, text);
    else
      NoteFailure(k.kind, error, "%s", k.words);
    return;
  }
  if (text[0])
    NoteFailure(kWebFailureOther, error, "%s failed (error %u): %s", what, static_cast<unsigned>(error), text);
  else
    NoteFailure(kWebFailureOther, error, "%s failed (error %u)", what, static_cast<unsigned>(error));
}

void CWebGetFile::LogFailure(DWORD code) {
  bool noted;
  {
    CriticalSectionLock lock(&m_csWeb);
    noted = m_cFailure.kind != kWebFailureNone;
  }
  if (m_bStop) {
    // The host (or a newer request) stopped it: recorded, but there is no
    // cause to report, and the stop's own lines tell the story.
    NoteFailure(kWebFailureStopped, 0, "stopped");
    return;
  }
  if (!noted)
    NoteFailure(kWebFailureOther, 0, "%s",
                code == kFailedSession   ? "no session or connection"
                : code == kFailedRequest ? "request refused"
                                         : "download failed");
  char line[sizeof m_cFailure.text];
  {
    CriticalSectionLock lock(&m_csWeb);
    std::memcpy(line, m_cFailure.text, sizeof line);
  }
  LogPrintf("CWebGetFile: %s\n", line);
}

bool CWebGetFile::LastFailure(RelayWebFailure* out) {
  CriticalSectionLock lock(&m_csWeb);
  *out = m_cFailure;
  return m_cFailure.kind != kWebFailureNone;
}
