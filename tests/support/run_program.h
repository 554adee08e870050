// Runs a program to its end, as a user would from a shell, and keeps what it
// printed: the one way the tests start relay (and the other helper programs
// they run). No shell is involved: the arguments reach the program as given.
//
//   rctest::Ran r = rctest::RunRelay({"xml", "--get", "m/a"}, {.input = "<m><a>1</a></m>"});
//   EXPECT_EQ(r.code, 0);
//   EXPECT_EQ(r.out, "1");
//
// The interface is kept free of any system header so that each platform can
// implement it with its own process calls.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace rctest {

struct RunOptions {
  // Standard input: these bytes, then end of file. Not used on a terminal.
  std::string input{};
  // Changes to the environment, for this run only: "NAME=value" sets NAME,
  // a bare "NAME" removes it. The rest is the test's own environment.
  std::vector<std::string> env{};
  // The folder the program starts in; empty: the test's own.
  std::string workDir{};
  // Standard error joins standard output in `out`, in the order written (the
  // shell's 2>&1).
  bool mergeErr = false;
  // A pseudo-terminal on standard input and output, and on standard error
  // unless errOnTerminal is false (then it is kept in `err`). What appears on
  // the terminal is kept in `out`, with the terminal's "\r\n" line ends.
  bool terminal = false;
  bool errOnTerminal = true;
  // A program still running after this long is killed and the run reported
  // as `timedOut`: a hang becomes a failure, not a stuck test. Zero: no limit.
  std::chrono::seconds limit{0};
};

struct Ran {
  bool exited = false;    // ended through exit (not a signal, not the limit)
  int code = -1;          // its exit status; -1 when it did not exit
  int signal = 0;         // the signal that ended it, if one did
  bool timedOut = false;  // killed at RunOptions::limit
  bool started = true;    // false: the process could not be made at all
  std::string out;        // standard output (and whatever RunOptions merged into it)
  std::string err;        // standard error, when kept apart
};

// Runs `program` (a path) with `args`; waits until it has ended and both of
// its outputs have closed.
Ran RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// The build's relay command.
std::string RelayPath();
Ran RunRelay(const std::vector<std::string>& args, const RunOptions& options = {});

// Splits a command line at spaces into arguments; text between single quotes
// stays one argument, as the shell would read it (no other quoting, no
// escapes). For tests whose arguments read best as one line.
std::vector<std::string> Words(const std::string& line);

}  // namespace rctest
