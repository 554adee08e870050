// What the module does when the host process exits (or unloads the module)
// while web transfers still run, as a host that returns from main without
// KillInterface does.
//
// A transfer thread in the middle of a TLS read, or merely on its way out,
// would otherwise race with the TLS library's own exit-time cleanup (and
// leave its per-thread state behind when the process wins). Threads cannot
// be killed safely, so the order is made safe instead: the client library
// is set up while the module loads, which registers the TLS library's exit
// handler first; the handler below is registered after it and so runs
// before it. It stops every transfer and waits for its thread, which frees
// its TLS state before it counts itself done (InternetEndThread).
#include <cstdlib>

#include "base/log.h"
#include "platform/internet.h"
#include "web/CWebGetFile.h"

namespace {

// Each transfer gets this long to come out of a host callback after being
// stopped; StopDownload itself gives a stuck network call two seconds.
constexpr DWORD kExitWaitMs = 5000;

void EndTransfersAtExit() {
  // The process is on its way out: the log sink's library may already have
  // run its own exit code, so the stop goes without log lines.
  SetLogSink(nullptr);
  CWebGetFile::EndAllTransfers(kExitWaitMs);
}

struct ExitOrder {
  ExitOrder() {
    InternetInitialize();
    std::atexit(&EndTransfersAtExit);
  }
} g_exitOrder;

}  // namespace
