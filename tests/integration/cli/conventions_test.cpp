// The conventions every relay command shares, handled once before a command
// runs: --help and "relay help COMMAND" print that command's usage on
// standard output, --version, "--opt=value" for "--opt value", and a
// mistyped command answered with the one that was likely meant.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;

// One row: what is run, under which setting, and what must come of it.
struct Row {
  std::vector<std::string> args;
  int code;
  std::string out;       // standard output: exactly this, or with a trailing '*' starting so
  std::string errHas;    // empty: standard error must be empty
  std::string errLacks;  // must not appear on standard error
  std::string env;       // "NAME=value" set for this run only
};

bool OutMatches(const std::string& got, const std::string& want) {
  if (!want.empty() && want.back() == '*') return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
  return got == want;
}

TEST(RelayConventions, CommandLineBehaviours) {
  const std::string dir =
      (fs::temp_directory_path() / ("rc-cli-conv-" + std::to_string(getpid()) + "-files")).string();
  fs::create_directories(dir);
  const std::string xml = dir + "/m.xml", text = dir + "/text.pem";
  std::ofstream(xml) << "<m><user id=\"7\">bob</user><user id=\"8\">ann</user></m>";
  std::ofstream(text) << "not a certificate\n";

  std::vector<Row> rows;
  rctest::Ran list = rctest::RunRelay({"help"});
  ASSERT_EQ(list.code, 0);
#ifdef _WIN32
  // relay.exe writes cabinets with the system's FCI, so it always has pack.
  EXPECT_NE(list.out.find("  relay pack "), std::string::npos) << list.out;
#endif
  for (const char* name :
       {"connect", "demo", "finish-pending", "get", "lzw", "pack", "serve", "upgrade", "xml"}) {
    // pack is left out of Linux builds without libgcab, serve out of relay.exe.
    if (list.out.find(std::string("  relay ") + name + " ") == std::string::npos) continue;
    // Every spelling, also after other arguments, prints the usage and
    // runs nothing of the command (no server starts, no file is read).
    const std::string usage = "usage: relay " + std::string(name) + " *";
    rows.push_back({{name, "--help"}, 0, usage, "", "", ""});
    rows.push_back({{name, "-h"}, 0, usage, "", "", ""});
    rows.push_back({{"help", name}, 0, usage, "", "", ""});
    rows.push_back({{name, "--base", "/nonexistent", "--help"}, 0, usage, "", "", ""});
  }
  const std::vector<Row> fixed = {
      // lzw has options of its own, yet none named -h.
      {{"lzw", "compress", "-l", "12", "-h"}, 0, "usage: relay lzw *", "", "", ""},
      {{"--version"}, 0, "relay " RC_TEST_VERSION "\n", "", "", ""},
      {{"-V"}, 0, "relay " RC_TEST_VERSION "\n", "", "", ""},
      // A mistyped command: the nearest one, when one is near.
      {{"updgrade"}, 2, "", "unknown command 'updgrade' (did you mean 'upgrade'?", "", ""},
      {{"gte"}, 2, "", "(did you mean 'get'?", "", ""},
      {{"conect"}, 2, "", "(did you mean 'connect'?", "", ""},
      {{"finish"}, 2, "", "(did you mean 'finish-pending'?", "", ""},
      {{"help", "updgrade"}, 2, "", "(did you mean 'upgrade'?", "", ""},
      {{"XML"}, 2, "", "unknown command 'XML'", "did you mean", ""},
      {{"zzzzzz"}, 2, "", "unknown command 'zzzzzz'", "did you mean", ""},
      // --opt=value is --opt value; only the first '=' separates.
      {{"xml", "--get", "m/user", xml}, 0, "bob", "", "", ""},
      {{"xml", "--get=m/user", xml}, 0, "bob", "", "", ""},
      {{"xml", "--fragment=X=Y", xml}, 0, "<X=Y>*", "", "", ""},
      // An option the command lacks stays whole and unknown.
      {{"xml", "--bogus=1", xml}, 2, "", "'--bogus=1'", "", ""},
      // A CA file that cannot be used is named, with the reason, before
      // anything connects; commands without TLS do not care.
      {{"get", "https://127.0.0.1:9/x"},
       2,
       "",
       "relay get: cannot read the CA file /nonexistent/ca.pem named by RELAYCOMMS_CA_FILE: No such file or directory",
       "",
       "RELAYCOMMS_CA_FILE=/nonexistent/ca.pem"},
      {{"connect", "127.0.0.1:9"},
       2,
       "",
       "relay connect: cannot read the CA file " + text +
           " named by RELAYCOMMS_CA_FILE: no PEM certificate in it",
       "",
       "RELAYCOMMS_CA_FILE=" + text},
      {{"upgrade", "--base", dir, "--section", "s", "--master", "http://127.0.0.1:9/m.cab"},
       2,
       "",
#ifdef _WIN32
       // The C runtime refuses to open a folder as a file with EACCES.
       "relay upgrade: cannot read the CA file / named by SSL_CERT_FILE: Permission denied",
#else
       "relay upgrade: cannot read the CA file / named by SSL_CERT_FILE: Is a directory",
#endif
       "",
       "SSL_CERT_FILE=/"},
      {{"xml", "--get", "m/user", xml}, 0, "bob", "", "", "RELAYCOMMS_CA_FILE=/nonexistent/ca.pem"},
  };
  rows.insert(rows.end(), fixed.begin(), fixed.end());

  for (const Row& row : rows) {
    std::string shown;
    for (const auto& a : row.args) shown += " " + a;
    rctest::RunOptions options;
    if (!row.env.empty()) options.env = {row.env};
    rctest::Ran r = rctest::RunRelay(row.args, options);
    EXPECT_EQ(r.code, row.code) << shown << "\n" << r.err;
    EXPECT_TRUE(OutMatches(r.out, row.out)) << shown << "\nstdout: " << r.out;
    if (row.errHas.empty()) {
      EXPECT_EQ(r.err, "") << shown;
    } else {
      EXPECT_NE(r.err.find(row.errHas), std::string::npos) << shown << "\nstderr: " << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown << ": one line: " << r.err;
    }
    if (!row.errLacks.empty()) {
      EXPECT_EQ(r.err.find(row.errLacks), std::string::npos) << shown << ": " << r.err;
    }
    // Usage pages are one line.
    if (row.code == 0 && row.out.rfind("usage:", 0) == 0) {
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << shown;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
