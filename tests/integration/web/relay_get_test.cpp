// relay get, run as a separate process against nginx and the fault server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/fault_http_server.h"
#include "support/nginx_server.h"

namespace {

namespace fs = std::filesystem;
using rc_test::FaultHttpServer;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 613) & 0xFF);
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Result {
  int code = -1;
  std::string out;
};

// Runs relay with the arguments (no shell); standard error is left alone.
Result Relay(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  std::vector<std::string> all = {std::string(RC_BIN_DIR) + "/relay"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  Result r;
  char buffer[65536];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) r.out.append(buffer, static_cast<std::size_t>(n));
  close(pipeFds[0]);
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
  EXPECT_TRUE(ReadFile(file) == Pattern(700001));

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
  EXPECT_TRUE(ReadFile(file) == Pattern(700001));
}

TEST_F(RelayGet, ExitsWithTheFailureCode) {
  EXPECT_EQ(Relay({"get", nginx_->HttpUrl("/missing")}).code, 1);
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
  EXPECT_EQ(Relay({"get", once.Url("/r")}).code, 2);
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
  // Two retries: three attempts, then the failure's code.
  Result counted = Relay({"get", down.Url("/r"), "--retry", "2"});
  EXPECT_EQ(counted.code, 1);
  EXPECT_EQ(down.Requests().size(), 3u);
  // No retry whose pause would end past the limit: the first pause is at
  // least 0.25 s, so a limit of 0 allows none.
  Result timed = Relay({"get", down.Url("/r"), "--retry", "5", "--retry-max-time", "0"});
  EXPECT_EQ(timed.code, 1);
  EXPECT_EQ(down.Requests().size(), 4u);
}

}  // namespace
