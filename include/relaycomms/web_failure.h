// Why a comms object's last web request failed, for a host that wants more
// than the OnDone code: what kind of failure it was and one line of text
// that names the address and the cause. The same line goes to the module's
// log ("CWebGetFile: ADDRESS: CAUSE").
#pragma once

#include <cstdint>

#include "relaycomms/types.h"

extern "C" {

enum RelayWebFailureKind : std::uint32_t {
  kWebFailureNone = 0,         // the last request did not fail (or none ran)
  kWebFailureAddress = 1,      // malformed address, or a scheme other than http/https
  kWebFailureResolve = 2,      // the host name could not be resolved
  kWebFailureConnect = 3,      // no connection (refused, unreachable)
  kWebFailureTls = 4,          // the TLS handshake failed
  kWebFailureCertificate = 5,  // certificate not trusted, or not for this host name
  kWebFailureTimeout = 6,      // nothing received for the data time-out
  kWebFailureHttpStatus = 7,   // the server answered with an error; detail: the status
  kWebFailureReceive = 8,      // the connection broke, or the answer was not HTTP
  kWebFailureLocalFile = 9,    // the local file could not be opened or written; detail: errno
  kWebFailureMemory = 10,      // the page did not fit in memory
  kWebFailureStopped = 11,     // stopped (StopDownload, a newer request, destruction)
  kWebFailureOther = 12,       // detail: the internet layer's error number
};

struct RelayWebFailure {
  std::uint32_t kind;    // RelayWebFailureKind
  std::uint32_t detail;  // see the kinds
  char text[1280];       // "ADDRESS: CAUSE", NUL-terminated
};

typedef relaycomms::rc_bool(RC_CDECL* GetWebFailureFn)(void* object, RelayWebFailure* out);

}  // extern "C"

// object: an IRelayObject from QueryTOVInterface (kind 22 or 32). Fills *out
// for the object's last web request; 1 when that request failed, 0 (and
// kind kWebFailureNone) when it did not, or when either pointer is null.
// Meant for OnDone and after: while a request runs, it describes the one
// before.
RC_EXPORT relaycomms::rc_bool RC_CDECL GetWebFailure(void* object, RelayWebFailure* out);
