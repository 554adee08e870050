// Sub-commands of `relay` register themselves, so each lives in its own file
// and main() stays a dispatcher.
#pragma once

#include <string>
#include <vector>

namespace relay {

using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
  const char* name;
  const char* usage;    // one line: "relay NAME ..."
  CommandFn run;
};

// Defined once per command file: `static relay::Registration reg{{...}};`
struct Registration {
  explicit Registration(Command c);
};

const std::vector<Command>& Commands();

// Exit code 2 with a one-line usage error, as every sub-command does on a
// bad argument.
int UsageError(const char* usage, const std::string& why);

}  // namespace relay
