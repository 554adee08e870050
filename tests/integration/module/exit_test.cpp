// A host process that ends while one of the module's web transfers is in
// the middle of its body: the process must end cleanly, with nothing the
// sanitizers of the tree would report (a transfer thread racing the TLS
// library's exit-time cleanup, or its per-thread state left behind).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fault_http_server.h"

namespace {

struct Outcome {
  int code = -1;
  std::string output;  // standard output and standard error
};

Outcome RunProbe(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::vector<std::string> all = {RC_BIN_DIR "/rc_exit_probe", RC_BIN_DIR "/librelaycomms.so"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  Outcome o;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) o.output.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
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
    Outcome o = RunProbe({server.Url("/stall"), c.kind, c.how});
    EXPECT_EQ(o.code, 0) << o.output;
    EXPECT_NE(o.output.find("exiting\n"), std::string::npos) << o.output;
    EXPECT_EQ(o.output.find("Sanitizer"), std::string::npos) << o.output;
  }
}

}  // namespace
