// Every relay sub-command given what a new user gets wrong: bad arguments, a
// missing file, a closed port, a server whose certificate nobody trusts, an
// output folder that cannot be written. Each must end with a non-zero status
// and exactly one line on standard error: no trace, no sanitizer report, no
// core.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/nginx_server.h"
#include "support/ports.h"
#include "support/relay_server.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(RelayBadInput, EveryCommandRefusesWithOneLineAndAFailingStatus) {
  const std::string dir = (fs::temp_directory_path() / ("rc-cli-bad-" + std::to_string(getpid()))).string();
  fs::create_directories(dir + "/root");
  fs::create_directories(dir + "/modules");
  fs::create_directories(dir + "/client");
  std::ofstream(dir + "/root/page.txt") << "a page\n";
  std::ofstream(dir + "/modules/game.dll") << "module\n";
  std::ofstream(dir + "/doc.xml") << "<a><b>1</b></a>";
  // A plain file where a folder is expected: nothing can be written below it.
  std::ofstream(dir + "/plain") << "not a folder\n";

  rctest::RelayServer serve;  // its CA is deliberately not trusted
  ASSERT_TRUE(serve.Start());
  rctest::SetTestEnv("RELAYCOMMS_CA_FILE", nullptr);
  rc_test::NginxOptions options;
  options.root = dir + "/root";
  rc_test::NginxServer nginx(options);
  const int closed = test_support::ClosedPort();
  ASSERT_NE(closed, 0);

  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"connect"},
      {"connect", "nohost"},
      {"connect", "127.0.0.1:99999"},
      {"connect", "127.0.0.1:{SERVE}", "--count", "x"},
      {"connect", "127.0.0.1:{CLOSED}", "--timeout", "20"},
      {"connect", "localhost:{SERVE}", "--timeout", "20"},
      {"connect", "127.0.0.1:{SERVE}", "--send", "1", "{DIR}/missing.xml"},
      {"finish-pending"},
      {"finish-pending", "--bogus"},
      {"finish-pending", "--base", "{DIR}/missing"},
      {"get"},
      {"get", "--bogus"},
      {"get", "http://127.0.0.1:{CLOSED}/page.txt"},
      {"get", "https://localhost:{SERVE}/page.txt"},
      {"get", "{HTTP}/missing.txt"},
      {"get", "{HTTP}/page.txt", "-o", "{DIR}/plain/page.txt"},
      {"lzw"},
      {"lzw", "compress", "-l", "9"},
      {"lzw", "decompress", "-l", "3", "-n", "x"},
      {"lzw", "compress", "-l", "3", "{DIR}/missing"},
      {"lzw", "compress", "-l", "3", "{DIR}/doc.xml", "{DIR}/plain/out.lzw"},
      {"pack"},
      {"pack", "--section", "S", "--base-url", "{HTTP}/", "{DIR}/missing", "{DIR}/out"},
      {"pack", "--section", "S", "--base-url", "{HTTP}/", "{DIR}/modules", "{DIR}/plain/out"},
      {"serve", "--port", "abc"},
      {"serve", "--port", "{SERVE}"},
      {"serve", "--cert", "{DIR}/missing.pem", "--key", "{DIR}/missing.pem"},
      {"serve", "--script", "{DIR}/missing"},
      {"upgrade"},
      {"upgrade", "--bogus"},
      {"upgrade", "--base", "{DIR}/missing", "--section", "S", "--master", "{HTTP}/master.cab"},
      {"upgrade", "--base", "{DIR}/client", "--section", "S", "--master", "http://127.0.0.1:{CLOSED}/master.cab"},
      {"upgrade", "--base", "{DIR}/client", "--section", "S", "--master", "https://localhost:{SERVE}/master.cab"},
      {"upgrade", "--base", "{DIR}/client", "--section", "S", "--master", "{HTTP}/missing.cab"},
      {"demo"},
      {"demo", "--bogus"},
      {"xml", "--bogus"},
      {"xml", "{DIR}/missing"},
      {"xml", "{DIR}/plain"},
      {"xml", "--get", "a/nothing", "{DIR}/doc.xml"},
  };
  for (auto args : cases) {
    std::string shown = "relay";
    for (auto& a : args) {
      a = Replace(a, "{DIR}", dir);
      a = Replace(a, "{SERVE}", std::to_string(serve.Port()));
      a = Replace(a, "{CLOSED}", std::to_string(closed));
      a = Replace(a, "{HTTP}", nginx.HttpUrl(""));
      shown += " " + a;
    }
    SCOPED_TRACE(shown);
    // Standard output is not looked at; a command that hangs is given up on
    // long after any of them could have answered.
    rctest::Ran r = rctest::RunRelay(args, {.limit = std::chrono::seconds(60)});
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal << (r.timedOut ? " at the time limit" : "")
                          << "; stderr:\n"
                          << r.err;
    EXPECT_NE(r.code, 0);
    EXPECT_FALSE(r.err.empty()) << "nothing on stderr";
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "stderr:\n" << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir + "/core"));
  fs::remove_all(dir);
}

}  // namespace
