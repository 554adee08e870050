// Sub-commands of `relay` register themselves, so each lives in its own file
// and main() stays a dispatcher.
#pragma once

#include <string>
#include <vector>

namespace relay {

using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
  const char* name;
  const char* usage;  // one line: "relay NAME ..."; also what --help prints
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

// The one pass main() makes over a command's arguments before the command
// sees them, so that every command follows the same conventions: "--help"
// (and "-h" where the command has no -h of its own) asks for the usage, and
// "--opt=value" becomes "--opt" "value" for the options the usage names.
// After "--" nothing is touched.
enum class ArgsAction { kRun, kHelp };
ArgsAction PrepareArgs(const Command& command, std::vector<std::string>* args);

// Whether the usage text names OPTION as a word of its own.
bool UsageMentions(const char* usage, const std::string& option);

// The command a mistyped name most likely meant, or null.
const Command* NearestCommand(const std::string& typed);

}  // namespace relay
