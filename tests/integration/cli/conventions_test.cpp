// The conventions every relay command shares, handled once before a command
// runs: --help and "relay help COMMAND" print that command's usage on
// standard output, --version, "--opt=value" for "--opt value", and a
// mistyped command answered with the one that was likely meant.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// relay with the arguments (no shell), standard input empty, both outputs
// kept apart in files.
Ran Relay(const std::vector<std::string>& args) {
  std::string base = fs::temp_directory_path() / ("rc-cli-conv-" + std::to_string(getpid()));
  std::vector<std::string> all = {std::string(RC_BIN_DIR) + "/relay"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Ran r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = Slurp(base + ".out");
  r.err = Slurp(base + ".err");
  fs::remove(base + ".out");
  fs::remove(base + ".err");
  return r;
}

const char* const kCommands[] = {"connect", "demo",  "finish-pending", "get", "lzw",
                                 "pack",    "serve", "upgrade",        "xml"};

TEST(RelayConventions, HelpPrintsTheCommandsUsageOnStandardOutput) {
  Ran list = Relay({"help"});
  ASSERT_EQ(list.code, 0);
  for (const char* name : kCommands) {
    // pack is left out of builds without libgcab.
    if (list.out.find(std::string("  relay ") + name + " ") == std::string::npos) continue;
    const std::string usage = "usage: relay " + std::string(name) + " ";
    // Every spelling, also after other arguments, gives the same page;
    // nothing of the command runs (no server starts, no file is read).
    const std::vector<std::vector<std::string>> asks = {
        {name, "--help"}, {name, "-h"}, {"help", name}, {name, "--base", "/nonexistent", "--help"}};
    for (const auto& ask : asks) {
      Ran r = Relay(ask);
      EXPECT_EQ(r.code, 0) << name << " " << ask.back() << ": " << r.err;
      EXPECT_EQ(r.out.rfind(usage, 0), 0u) << name << ": " << r.out;
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
      EXPECT_EQ(r.err, "") << name;
    }
  }
  // lzw has options of its own, yet none named -h.
  Ran lzw = Relay({"lzw", "compress", "-l", "12", "-h"});
  EXPECT_EQ(lzw.code, 0) << lzw.err;
}

TEST(RelayConventions, VersionAndUnknownCommands) {
  for (const char* ask : {"--version", "-V"}) {
    Ran v = Relay({ask});
    EXPECT_EQ(v.code, 0) << ask;
    EXPECT_EQ(v.out.rfind("relay ", 0), 0u) << v.out;
    ASSERT_GT(v.out.size(), 7u);
    EXPECT_TRUE(v.out[6] >= '0' && v.out[6] <= '9') << v.out;
    EXPECT_EQ(v.err, "");
  }

  struct Case {
    const char* typed;
    const char* meant;  // null: nothing is close enough to suggest
  } cases[] = {
      {"updgrade", "upgrade"}, {"gte", "get"},   {"conect", "connect"}, {"finish", "finish-pending"},
      {"XML", nullptr},        {"zzzzzz", nullptr}, {"help-me", nullptr},
  };
  for (const Case& c : cases) {
    Ran r = Relay({c.typed});
    EXPECT_EQ(r.code, 2) << c.typed;
    EXPECT_EQ(r.out, "") << c.typed;
    EXPECT_NE(r.err.find(std::string("unknown command '") + c.typed + "'"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    if (c.meant)
      EXPECT_NE(r.err.find(std::string("did you mean '") + c.meant + "'"), std::string::npos) << r.err;
    else
      EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << r.err;
  }
  Ran unknownHelp = Relay({"help", "updgrade"});
  EXPECT_EQ(unknownHelp.code, 2);
  EXPECT_NE(unknownHelp.err.find("did you mean 'upgrade'"), std::string::npos) << unknownHelp.err;
}

TEST(RelayConventions, OptionValuesMayBeJoinedWithAnEqualsSign) {
  std::string file = fs::temp_directory_path() / ("rc-cli-conv-" + std::to_string(getpid()) + ".xml");
  std::ofstream(file) << "<m><user id=\"7\">bob</user><user id=\"8\">ann</user></m>";
  Ran apart = Relay({"xml", "--get", "m/user", file});
  Ran joined = Relay({"xml", "--get=m/user", file});
  EXPECT_EQ(apart.code, 0) << apart.err;
  EXPECT_EQ(apart.out, "bob");
  EXPECT_EQ(joined.code, 0) << joined.err;
  EXPECT_EQ(joined.out, apart.out);
  // Only the first "=" separates; the value keeps the rest.
  Ran fragment = Relay({"xml", "--fragment=X=Y", file});
  EXPECT_EQ(fragment.code, 0) << fragment.err;
  EXPECT_NE(fragment.out.find("<X=Y>"), std::string::npos) << fragment.out;
  // An option the command does not have stays unknown, whole.
  Ran bogus = Relay({"xml", "--bogus=1", file});
  EXPECT_EQ(bogus.code, 2);
  EXPECT_NE(bogus.err.find("--bogus=1"), std::string::npos) << bogus.err;
  // A value that merely looks like an option is left as it is.
  Ran text = Relay({"xml", "--get", "--indent=1", file});
  EXPECT_NE(text.code, 0);
  fs::remove(file);
}

TEST(RelayConventions, CommandsThatConnectNameAnUnreadableCaFile) {
  std::string text = fs::temp_directory_path() / ("rc-cli-conv-" + std::to_string(getpid()) + ".txt");
  std::ofstream(text) << "not a certificate\n";
  struct Case {
    const char* variable;
    std::string file;
    const char* reason;
  } cases[] = {
      {"RELAYCOMMS_CA_FILE", "/nonexistent/ca.pem", "No such file or directory"},
      {"RELAYCOMMS_CA_FILE", text, "no PEM certificate in it"},
      {"SSL_CERT_FILE", "/", "Is a directory"},
  };
  for (const Case& c : cases) {
    setenv(c.variable, c.file.c_str(), 1);
    Ran get = Relay({"get", "https://127.0.0.1:9/x"});
    Ran connect = Relay({"connect", "127.0.0.1:9"});
    // Commands without TLS do not care.
    Ran help = Relay({"xml", "--help"});
    unsetenv(c.variable);
    for (const Ran* r : {&get, &connect}) {
      EXPECT_EQ(r->code, 2) << c.file;
      EXPECT_NE(r->err.find("cannot read the CA file " + c.file + " named by " + c.variable + ": " + c.reason),
                std::string::npos)
          << r->err;
      EXPECT_EQ(r->err.find('\n'), r->err.size() - 1) << "one line: " << r->err;
    }
    EXPECT_EQ(help.code, 0);
  }
  fs::remove(text);
}

}  // namespace
