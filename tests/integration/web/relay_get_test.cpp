// relay get, run as a separate process against nginx and the fault server.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/cab_builder.h"
#include "support/fault_http_server.h"
#include "support/nginx_server.h"
#include "support/ports.h"

namespace {

namespace fs = std::filesystem;
using rc_test::FaultHttpServer;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 613) & 0xFF);
  return s;
}


struct Result {
  int code = -1;
  std::string out;
  std::string err;  // only when asked for
};

std::string ReadAll(int fd) {
  std::string s;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) s.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

// Runs relay with the arguments (no shell); standard error is left alone
// unless captured.
Result Relay(const std::vector<std::string>& args, bool captureErr = false) {
  int pipeFds[2], errFds[2];
  if (pipe(pipeFds) != 0 || pipe(errFds) != 0) return {};
  std::vector<std::string> all = {std::string(RC_BIN_DIR) + "/relay"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    if (captureErr) dup2(errFds[1], 2);
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(errFds[0]);
    close(errFds[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  close(errFds[1]);
  Result r;
  // Standard error stays short, so reading it second cannot block relay.
  r.out = ReadAll(pipeFds[0]);
  r.err = ReadAll(errFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class RelayGet : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rc-relay-get-" + std::to_string(getpid()));
    fs::create_directories(dir_ + "/root");
    std::ofstream(dir_ + "/root/page.bin", std::ios::binary) << Pattern(700001);
    rc_test::NginxOptions options;
    options.root = dir_ + "/root";
    options.echoModule = true;
    options.serverConfig = "    location = /echo { echo_read_request_body; echo \"$request_method [$request_body]\"; }\n";
    nginx_ = std::make_unique<rc_test::NginxServer>(options);
  }
  void TearDown() override {
    nginx_.reset();
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<rc_test::NginxServer> nginx_;
};

TEST_F(RelayGet, WritesThePageToStandardOutputOrAFile) {
  Result page = Relay({"get", nginx_->HttpUrl("/page.bin")});
  EXPECT_EQ(page.code, 0);
  EXPECT_TRUE(page.out == Pattern(700001));

  std::string file = dir_ + "/out.bin";
  Result saved = Relay({"get", nginx_->HttpUrl("/page.bin"), "-o", file});
  EXPECT_EQ(saved.code, 0);
  EXPECT_EQ(saved.out, "");
  EXPECT_TRUE(test_support::ReadFileBytes(file) == Pattern(700001));

  Result posted = Relay({"get", nginx_->HttpUrl("/echo"), "--post", "a=1&b=2"});
  EXPECT_EQ(posted.code, 0);
  EXPECT_EQ(posted.out, "POST [a=1&b=2]\n");
}

TEST_F(RelayGet, DrawsAProgressBarOnATerminal) {
  // script(1) gives relay a terminal and copies what it draws there.
  std::string file = dir_ + "/bar.bin";
  std::string command = std::string(RC_BIN_DIR) + "/relay get " + nginx_->HttpUrl("/page.bin") + " -o " + file;
  Result shown = [&] {
    Result r;
    FILE* p = popen(("script -qec '" + command + "' /dev/null").c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }();
  EXPECT_EQ(shown.code, 0);
  EXPECT_NE(shown.out.find("[##############################] 100%"), std::string::npos) << shown.out;
  EXPECT_TRUE(test_support::ReadFileBytes(file) == Pattern(700001));
}

// Each failure names the address and its cause on one line of standard
// error, and exits with its own code.
TEST_F(RelayGet, FailuresNameTheirCauseWithDistinctCodes) {
  rc_test::NginxOptions elsewhere;
  elsewhere.root = dir_ + "/root";
  elsewhere.certNames = {"elsewhere.example"};
  rc_test::NginxServer wrongName(elsewhere);
  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::ClosedPort()) + "/x";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string ca;  // RELAYCOMMS_CA_FILE, if any
    int code;
    std::string line;  // the start of the line, then a part of its cause
    std::string cause;
  } cases[] = {
      {"404", {nginx_->HttpUrl("/missing")}, "", 22, nginx_->HttpUrl("/missing") + ": HTTP 404", "Not Found"},
      {"refused port", {closed}, "", 7, closed + ": cannot connect: ", "127.0.0.1"},
      {"bad scheme", {"ftp://127.0.0.1/x"}, "", 3, "ftp://127.0.0.1/x: request refused: unsupported scheme",
       "only http and https"},
      {"unknown host", {"http://no-such-host.invalid/"}, "", 6,
       "http://no-such-host.invalid/: cannot resolve the host name", "no-such-host.invalid"},
      {"untrusted certificate", {nginx_->HttpsUrl("/page.bin")}, "", 60,
       nginx_->HttpsUrl("/page.bin") + ": server certificate not accepted: ", "certificate"},
      {"wrong host name", {wrongName.HttpsUrl("/page.bin")}, wrongName.CaFile(), 60,
       wrongName.HttpsUrl("/page.bin") + ": server certificate not accepted: ", "127.0.0.1"},
      {"local write error", {nginx_->HttpUrl("/page.bin"), "-o", "/dev/full"}, "", 23,
       nginx_->HttpUrl("/page.bin") + ": cannot write /dev/full: ", "(errno 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.ca.empty()) setenv("RELAYCOMMS_CA_FILE", c.ca.c_str(), 1);
    std::vector<std::string> args = {"get"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Relay(args, true);
    unsetenv("RELAYCOMMS_CA_FILE");
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err.rfind("relay get: " + c.line, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
  }
}

// The module's log carries the line relay get prints.
TEST_F(RelayGet, TheLogNamesTheFailedTransfer) {
  const std::string log = dir_ + "/module.log";
  setenv("RELAYCOMMS_LOG", log.c_str(), 1);
  Result r = Relay({"get", nginx_->HttpUrl("/missing")}, true);
  unsetenv("RELAYCOMMS_LOG");
  EXPECT_EQ(r.code, 22);
  const std::string expected = "CWebGetFile: " + nginx_->HttpUrl("/missing") + ": HTTP 404 Not Found";
  EXPECT_NE(test_support::ReadFileBytes(log).find("1\t" + expected + "\\n\n"), std::string::npos) << test_support::ReadFileBytes(log);
  EXPECT_EQ(r.err, "relay get: " + nginx_->HttpUrl("/missing") + ": HTTP 404 Not Found\n");
}

TEST_F(RelayGet, ExitsWithTheFailureCode) {
  EXPECT_EQ(Relay({"get"}).code, 2);
  EXPECT_EQ(Relay({"get", nginx_->HttpUrl("/page.bin"), "--bogus"}).code, 2);

  const std::string resource = Pattern(200000);
  auto cutFirst = [&](const FaultHttpServer::Request&, int index) {
    FaultHttpServer::Reply r;
    r.body = resource;
    if (index == 0) r.cutAfter = 70000;
    return r;
  };
  FaultHttpServer once(cutFirst);
  Result cut = Relay({"get", once.Url("/r")}, true);
  EXPECT_EQ(cut.code, 56);
  EXPECT_EQ(cut.err.rfind("relay get: " + once.Url("/r") + ": connection broken", 0), 0u) << cut.err;
  FaultHttpServer again(cutFirst);
  Result resumed = Relay({"get", again.Url("/r"), "--retry", "3"});
  EXPECT_EQ(resumed.code, 0);
  EXPECT_TRUE(resumed.out == resource);
  EXPECT_EQ(Relay({"get", again.Url("/r"), "--retry"}).code, 2);
  EXPECT_EQ(Relay({"get", again.Url("/r"), "--retry", "x"}).code, 2);
}

TEST_F(RelayGet, RetriesAreCountedAndTimed) {
  FaultHttpServer down([](const FaultHttpServer::Request&, int) {
    FaultHttpServer::Reply r;
    r.hangUp = true;
    return r;
  });
  // Two retries: three attempts, then the last failure's code (a hang-up
  // before any answer: 56).
  Result counted = Relay({"get", down.Url("/r"), "--retry", "2"});
  EXPECT_EQ(counted.code, 56);
  EXPECT_EQ(down.Requests().size(), 3u);
  // No retry whose pause would end past the limit: the first pause is at
  // least 0.25 s, so a limit of 0 allows none.
  Result timed = Relay({"get", down.Url("/r"), "--retry", "5", "--retry-max-time", "0"});
  EXPECT_EQ(timed.code, 56);
  EXPECT_EQ(down.Requests().size(), 4u);
}

}  // namespace
