// `relay connect` as a host: its output lines and exit codes against
// `relay serve`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/relay_server.h"
#include "support/run_program.h"

namespace {

struct Result {
  int status;
  std::vector<std::string> lines;
};

// relay connect with a command line's worth of arguments; stdout in lines.
Result RunConnect(const std::string& args) {
  std::vector<std::string> all = {"connect"};
  for (auto& a : rctest::Words(args)) all.push_back(a);
  rctest::Ran ran = rctest::RunRelay(all);
  Result r{ran.code, {}};
  std::size_t start = 0;
  while (start < ran.out.size()) {
    std::size_t end = ran.out.find('\n', start);
    if (end == std::string::npos) end = ran.out.size();
    r.lines.push_back(ran.out.substr(start, end - start));
    start = end + 1;
  }
  return r;
}

class RelayConnectTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args = {}) {
    ASSERT_TRUE(server.Start(args));
    server.TrustCa();
  }
  std::string Target() { return "localhost:" + std::to_string(server.Port()); }
  rctest::RelayServer server;
};

TEST_F(RelayConnectTest, SendsOnceConnectedAndPrintsWhatComesBack) {
  Start();
  std::string file = server.WriteScript("<msg a=\"1\">\n  <b>x &amp; y</b>\n</msg>\n");
  auto r = RunConnect(Target() + " --send 5 " + file + " --text 6 '<t/>' --count 2 --timeout 15");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{"connected", "<<5>> <msg a=\"1\"><b>x &amp; y</b></msg>", "<<6>> <t/>"}));
}

TEST_F(RelayConnectTest, DrainsACatchAllFilter) {
  std::string script = server.WriteScript("3 <one/>\n4 <two/>\n");
  Start({"--script", script, "--no-echo"});
  auto r = RunConnect(Target() + " --filter all --count 2 --timeout 15");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"connected", "<<3>> <one/>", "<<4>> <two/>"}));
}

TEST_F(RelayConnectTest, FailuresEndWithANonZeroStatus) {
  // The pause lets the message reach the host before the close does: a
  // close seen in the same pump step is queued ahead of the messages still
  // waiting in the socket's ring.
  std::string script = server.WriteScript("3 <one/>\nsleep 400\nclose\n");
  Start({"--script", script, "--no-echo"});
  auto early = RunConnect(Target() + " --count 5 --timeout 15");
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(early.lines, (std::vector<std::string>{"connected", "<<3>> <one/>", "disconnected"}));

  rctest::RelayServer quiet;
  ASSERT_TRUE(quiet.Start({"--no-echo"}));
  quiet.TrustCa();
  auto timedOut = RunConnect("localhost:" + std::to_string(quiet.Port()) + " --count 1 --timeout 3");
  EXPECT_EQ(timedOut.status, 1);
  EXPECT_EQ(timedOut.lines, (std::vector<std::string>{"connected"}));
  int port = quiet.Port();
  quiet.Stop();
  // Its CA file went with it; a CA file that cannot be read is an error of
  // its own.
  rctest::SetTestEnv("RELAYCOMMS_CA_FILE", nullptr);
  auto refused = RunConnect("127.0.0.1:" + std::to_string(port) + " --timeout 15");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.lines, (std::vector<std::string>{"connect failed"}));

  for (const char* bad : {"", "nohost", "h:0", "h:70000", "h:1 --count", "h:1 --filter 1,x", "h:1 --bogus"})
    EXPECT_EQ(RunConnect(bad).status, 2) << bad;
}

}  // namespace
