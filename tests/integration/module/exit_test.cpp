// A host process that ends while one of the module's web transfers is in
// the middle of its body: the process must end cleanly, with nothing the
// sanitizers of the tree would report (a transfer thread racing the TLS
// library's exit-time cleanup, or its per-thread state left behind).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fault_http_server.h"
#include "support/run_program.h"

namespace {

// The probe host, given the module and ARGS; standard output and error
// together.
rctest::Ran RunProbe(const std::vector<std::string>& args) {
  std::vector<std::string> all = {RC_BIN_DIR "/librelaycomms.so"};
  all.insert(all.end(), args.begin(), args.end());
  return rctest::RunProgram(RC_BIN_DIR "/rc_exit_probe", all, {.mergeErr = true});
}

TEST(HostExit, ProcessEndsCleanlyWithATransferRunning) {
  rc_test::FaultHttpServer server([](const rc_test::FaultHttpServer::Request&, int) {
    rc_test::FaultHttpServer::Reply r;
    r.body = std::string(1 << 20, 'x');
    r.stallAfter = 8192;  // the transfer waits in a read when the host leaves
    return r;
  });
  struct Case {
    const char* what;
    const char* kind;
    const char* how;
  } cases[] = {
      {"threaded object never killed", "22", "exit"},
      {"threaded object killed just before the exit", "22", "kill"},
      {"object without a thread, which nothing can kill", "32", "exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rctest::Ran o = RunProbe({server.Url("/stall"), c.kind, c.how});
    EXPECT_EQ(o.code, 0) << "signal " << o.signal << "\n" << o.out;
    EXPECT_NE(o.out.find("exiting\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Sanitizer"), std::string::npos) << o.out;
  }
}

}  // namespace
