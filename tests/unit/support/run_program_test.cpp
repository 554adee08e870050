// The support kit's way of running a program: what reaches the program, and
// what comes back from it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

using rctest::Ran;
using rctest::RunOptions;
using rctest::RunProgram;

// Each row is one run, checked by the same loop. The input row sends 200001 bytes, more than a
// Linux pipe holds by default, so the runner has to feed the program and drain its output in turns
// or both sides would block. The terminal row expects a carriage return because a terminal turns
// each newline written to it into the pair.
TEST(RunProgram, HandsTheProgramItsInputEnvironmentAndFolder) {
  // Both variables are set in this process first, so the child would inherit them. In the row's
  // env list a bare name takes a variable away and NAME=value adds one.
  setenv("RC_KIT_KEPT", "kept", 1);
  setenv("RC_KIT_GONE", "gone", 1);
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    RunOptions options;
    int code;
    std::string out, err;
  } cases[] = {
      {"arguments as given, no shell", "/bin/echo", {"a b", "$HOME", "'q'"}, {}, 0, "a b $HOME 'q'\n", ""},
      {"standard input, whole",
       "/bin/cat",
       {},
       {.input = std::string(200000, 'x') + "\n"},
       0,
       std::string(200000, 'x') + "\n",
       ""},
      {"no input: end of file at once", "/bin/cat", {}, {}, 0, "", ""},
      {"the environment changed for the run only",
       "/bin/sh",
       {"-c", "echo \"$RC_KIT_KEPT ${RC_KIT_GONE-unset} $RC_KIT_NEW\""},
       {.env = {"RC_KIT_GONE", "RC_KIT_NEW=new"}},
       0,
       "kept unset new\n",
       ""},
      {"the folder it starts in", "/bin/pwd", {}, {.workDir = "/"}, 0, "/\n", ""},
      {"both outputs apart, and the status",
       "/bin/sh",
       {"-c", "echo out; echo err >&2; exit 3"},
       {},
       3,
       "out\n",
       "err\n"},
      {"standard error merged",
       "/bin/sh",
       {"-c", "echo out; echo err >&2"},
       {.mergeErr = true},
       0,
       "out\nerr\n",
       ""},
      {"not a terminal by default",
       "/bin/sh",
       {"-c", "test -t 0 || test -t 1 || test -t 2 || echo none"},
       {},
       0,
       "none\n",
       ""},
      {"a terminal on all three",
       "/bin/sh",
       {"-c", "test -t 0 && test -t 1 && test -t 2 && echo all"},
       {.terminal = true},
       0,
       "all\r\n",
       ""},
      {"a terminal, standard error kept apart",
       "/bin/sh",
       {"-c", "test -t 1 && test ! -t 2 && echo apart >&2"},
       {.terminal = true, .errOnTerminal = false},
       0,
       "",
       "apart\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ran r = RunProgram(c.program, c.args, c.options);
    EXPECT_TRUE(r.started);
    // A run that ends with status 3 still counts as exited; only the code tells it from success.
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The test's own environment is left as it was.
  EXPECT_STREQ(getenv("RC_KIT_GONE"), "gone");
  EXPECT_EQ(getenv("RC_KIT_NEW"), nullptr);
  // Later tests share this process and would otherwise see the two variables.
  unsetenv("RC_KIT_KEPT");
  unsetenv("RC_KIT_GONE");
}

// The exec makes sleep take the shell's place under the same process id. The kill then ends the
// process that holds the output open, and no child of the shell is left behind with it.
TEST(RunProgram, AProgramThatOutlivesTheLimitIsKilledAndSaidToBe) {
  const auto start = std::chrono::steady_clock::now();
  Ran r = RunProgram("/bin/sh", {"-c", "echo before; exec sleep 600"}, {.limit = std::chrono::seconds(1)});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.exited);
  // A killed program has no exit status, so the code is -1 and the signal field carries the
  // reason. Output written before the kill is still handed over.
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "before\n");
}

TEST(RunProgram, SignalsAndMissingProgramsAreTold) {
  // The shell expands $$ to its own process id, so it ends itself by signal.
  Ran killed = RunProgram("/bin/sh", {"-c", "kill -TERM $$"});
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.signal, SIGTERM);
  Ran missing = RunProgram("/nonexistent/program", {});
  EXPECT_TRUE(missing.exited);
  // 127 is the status shells use for a command not found. Here it comes with exited set, so these
  // two fields look the same as for a program that itself returns 127.
  EXPECT_EQ(missing.code, 127);
}

TEST(Words, SplitsAsTheShellWouldForPlainAndSingleQuotedWords) {
  EXPECT_EQ(rctest::Words(""), std::vector<std::string>{});
  EXPECT_EQ(rctest::Words("  a  b "), (std::vector<std::string>{"a", "b"}));
  // A backslash between single quotes is an ordinary character, an empty pair of quotes still
  // makes a word, and quoted and bare pieces that touch join into one.
  EXPECT_EQ(rctest::Words("x 'a b' 'c\\d' '' e'f g'h"),
            (std::vector<std::string>{"x", "a b", "c\\d", "", "ef gh"}));
}

}  // namespace
