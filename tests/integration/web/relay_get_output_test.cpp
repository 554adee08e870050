// What relay get leaves in FILE and on the terminal: -o writes the resource
// anew unless --continue says the file holds its start, and the progress line
// appears only where it cannot mix with the page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/cab_builder.h"
#include "support/nginx_server.h"
#include "support/run_program.h"

namespace {

using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

namespace fs = std::filesystem;

std::string Resource(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 31 + i / 977) % 26);
  return s;
}

// Whether one of the terminal's lines (cut at "\r" or "\n") starts with
// `head` and ends with `tail`.
bool HasLine(const std::string& screen, const std::string& head, const std::string& tail) {
  std::size_t start = 0;
  while (start <= screen.size()) {
    std::size_t end = screen.find_first_of("\r\n", start);
    std::string line = screen.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();  // blanking of a longer line
    if (line.rfind(head, 0) == 0 && line.size() >= head.size() + tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

class RelayGetOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("rc-relay-get-out-" + std::to_string(getpid()))).string();
    fs::create_directories(dir_ + "/root");
    WriteFileBytes(dir_ + "/root/page.txt", Resource(700001));
    rc_test::NginxOptions options;
    options.root = dir_ + "/root";
    nginx_ = std::make_unique<rc_test::NginxServer>(options);
  }
  void TearDown() override {
    nginx_.reset();
    fs::remove_all(dir_);
  }
  // relay get with a terminal on standard input and output, and on standard
  // error unless it is kept apart; what the terminal shows is returned.
  static rctest::Ran OnTerminal(std::vector<std::string> args, bool errOnTerminal = true) {
    args.insert(args.begin(), "get");
    return rctest::RunRelay(args, {.terminal = true, .errOnTerminal = errOnTerminal});
  }
  std::string dir_;
  std::unique_ptr<rc_test::NginxServer> nginx_;
};

TEST_F(RelayGetOutput, WritesTheFileAnewUnlessToldToContinue) {
  const std::string resource = Resource(700001);
  const std::string url = nginx_->HttpUrl("/page.txt");
  const std::string file = dir_ + "/out.txt";
  struct Case {
    const char* what;
    std::string before;  // what FILE holds first
    bool resume;
    std::string after;  // what FILE must hold at the end
  } cases[] = {
      // An unrelated file, shorter or longer than the resource, is replaced.
      {"unrelated, shorter", "XYZW stale download", false, resource},
      {"unrelated, longer", std::string(900000, 'Q'), false, resource},
      // The start of this very resource, resumed on request.
      {"partial, resumed", resource.substr(0, 300000), true, resource},
      // --continue trusts the file: what it held stays, the rest follows.
      {"unrelated, resumed", "XYZW", true, "XYZW" + resource.substr(4)},
  };
  for (const Case& c : cases) {
    WriteFileBytes(file, c.before);
    std::vector<std::string> args = {"get", url, "-o", file};
    if (c.resume) args.push_back("--continue");
    rctest::Ran r = rctest::RunRelay(args, {.mergeErr = true});
    EXPECT_EQ(r.code, 0) << c.what << ": " << r.out;
    EXPECT_TRUE(ReadFileBytes(file) == c.after) << c.what << ": " << ReadFileBytes(file).size() << " bytes";
  }
  // Nothing to continue into without a file.
  EXPECT_EQ(rctest::RunRelay({"get", url, "--continue"}).code, 2);
}

TEST_F(RelayGetOutput, ProgressLineOnlyWhereItCannotMixWithThePage) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no pseudo-terminal to run relay.exe on";
#endif
  const std::string url = nginx_->HttpUrl("/page.txt");
  const std::string file = dir_ + "/bar.txt";
  // Into a file, on a terminal: bar, bytes against the size, the rate and
  // the end of the transfer.
  rctest::Ran bar = OnTerminal({url, "-o", file});
  EXPECT_EQ(bar.code, 0);
  EXPECT_TRUE(HasLine(bar.out, "[" + std::string(30, '#') + "] 100%  683.6 KiB / 683.6 KiB  ", "/s  done"))
      << bar.out;
  EXPECT_TRUE(ReadFileBytes(file) == Resource(700001));

  // The page itself on the terminal: no bar in it.
  rctest::Ran page = OnTerminal({url});
  EXPECT_EQ(page.code, 0);
  EXPECT_NE(page.out.find(Resource(700001).substr(0, 1000)), std::string::npos);
  EXPECT_EQ(page.out.find("] 100%"), std::string::npos);
  EXPECT_EQ(page.out.find("KiB"), std::string::npos);

  // Standard error not a terminal: nothing drawn into it.
  rctest::Ran quiet = OnTerminal({url, "-o", file}, false);
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out.find("] 100%"), std::string::npos) << quiet.out;
}

}  // namespace
