// relay get, run as a separate process against nginx and the fault server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/cab_builder.h"
#include "support/fault_http_server.h"
#include "support/nginx_server.h"
#include "support/ports.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
using rc_test::FaultHttpServer;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 613) & 0xFF);
  return s;
}


using rctest::Ran;

// relay with the arguments; RELAYCOMMS_CA_FILE set to `ca` when one is given.
Ran Relay(const std::vector<std::string>& args, const std::string& ca = "") {
  rctest::RunOptions options;
  if (!ca.empty()) options.env = {"RELAYCOMMS_CA_FILE=" + ca};
  return rctest::RunRelay(args, options);
}

class RelayGet : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("rc-relay-get-" + std::to_string(getpid()))).string();
    fs::create_directories(dir_ + "/root");
    std::ofstream(dir_ + "/root/page.bin", std::ios::binary) << Pattern(700001);
    rc_test::NginxOptions options;
    options.root = dir_ + "/root";
    options.echoModule = true;
    options.serverConfig =
        "    location = /echo { echo_read_request_body; echo \"$request_method [$request_body]\"; }\n";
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
  Ran page = Relay({"get", nginx_->HttpUrl("/page.bin")});
  EXPECT_EQ(page.code, 0);
  EXPECT_TRUE(page.out == Pattern(700001));

  std::string file = dir_ + "/out.bin";
  Ran saved = Relay({"get", nginx_->HttpUrl("/page.bin"), "-o", file});
  EXPECT_EQ(saved.code, 0);
  EXPECT_EQ(saved.out, "");
  EXPECT_TRUE(test_support::ReadFileBytes(file) == Pattern(700001));

  Ran posted = Relay({"get", nginx_->HttpUrl("/echo"), "--post", "a=1&b=2"});
  EXPECT_EQ(posted.code, 0);
  EXPECT_EQ(posted.out, "POST [a=1&b=2]\n");
}

TEST_F(RelayGet, DrawsAProgressBarOnATerminal) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no pseudo-terminal to run relay.exe on";
#endif
  std::string file = dir_ + "/bar.bin";
  Ran shown = rctest::RunRelay({"get", nginx_->HttpUrl("/page.bin"), "-o", file}, {.terminal = true});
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
      {"bad scheme",
       {"ftp://127.0.0.1/x"},
       "",
       3,
       "ftp://127.0.0.1/x: request refused: unsupported scheme",
       "only http and https"},
      {"unknown host",
       {"http://no-such-host.invalid/"},
       "",
       6,
       "http://no-such-host.invalid/: cannot resolve the host name",
       "no-such-host.invalid"},
      {"untrusted certificate",
       {nginx_->HttpsUrl("/page.bin")},
       "",
       60,
       nginx_->HttpsUrl("/page.bin") + ": server certificate not accepted: ",
       "certificate"},
      {"wrong host name",
       {wrongName.HttpsUrl("/page.bin")},
       wrongName.CaFile(),
       60,
       wrongName.HttpsUrl("/page.bin") + ": server certificate not accepted: ",
#ifdef _WIN32
       "host name"},  // WinInet's words name the field, not the host
#else
       "127.0.0.1"},
#endif
      {"local write error",
       {nginx_->HttpUrl("/page.bin"), "-o", "/dev/full"},
       "",
       23,
       nginx_->HttpUrl("/page.bin") + ": cannot write /dev/full: ",
       "(errno 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"get"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Relay(args, c.ca);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err.rfind("relay get: " + c.line, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
  }
}

// The module's log carries the line relay get prints.
TEST_F(RelayGet, TheLogNamesTheFailedTransfer) {
  const std::string log = dir_ + "/module.log";
  Ran r = rctest::RunRelay({"get", nginx_->HttpUrl("/missing")}, {.env = {"RELAYCOMMS_LOG=" + log}});
  EXPECT_EQ(r.code, 22);
  const std::string expected = "CWebGetFile: " + nginx_->HttpUrl("/missing") + ": HTTP 404 Not Found";
  EXPECT_NE(test_support::ReadFileBytes(log).find("1\t" + expected + "\\n\n"), std::string::npos)
      << test_support::ReadFileBytes(log);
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
  Ran cut = Relay({"get", once.Url("/r")});
  EXPECT_EQ(cut.code, 56);
  EXPECT_EQ(cut.err.rfind("relay get: " + once.Url("/r") + ": connection broken", 0), 0u) << cut.err;
  FaultHttpServer again(cutFirst);
  Ran resumed = Relay({"get", again.Url("/r"), "--retry", "3"});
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
  Ran counted = Relay({"get", down.Url("/r"), "--retry", "2"});
  EXPECT_EQ(counted.code, 56);
  EXPECT_EQ(down.Requests().size(), 3u);
  // No retry whose pause would end past the limit: the first pause is at
  // least 0.25 s, so a limit of 0 allows none.
  Ran timed = Relay({"get", down.Url("/r"), "--retry", "5", "--retry-max-time", "0"});
  EXPECT_EQ(timed.code, 56);
  EXPECT_EQ(down.Requests().size(), 4u);
}

}  // namespace
