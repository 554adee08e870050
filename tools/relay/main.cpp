#include <cstdio>
#include <cstring>

#include "command.h"

namespace relay {

static std::vector<Command>& Registry() {
  static std::vector<Command> commands;
  return commands;
}

Registration::Registration(Command c) { Registry().push_back(c); }

const std::vector<Command>& Commands() { return Registry(); }

int UsageError(const char* usage, const std::string& why) {
  std::fprintf(stderr, "relay: %s (usage: %s)\n", why.c_str(), usage);
  return 2;
}

}  // namespace relay

static void PrintHelp(FILE* out) {
  std::fprintf(out, "usage: relay COMMAND [ARGS...]\n\ncommands:\n");
  for (const auto& c : relay::Commands()) std::fprintf(out, "  %s\n", c.usage);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "relay: no command given (try 'relay help')\n");
    return 2;
  }
  if (!std::strcmp(argv[1], "help") || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    PrintHelp(stdout);
    return 0;
  }
  for (const auto& c : relay::Commands()) {
    if (!std::strcmp(argv[1], c.name)) {
      std::vector<std::string> args(argv + 2, argv + argc);
      return c.run(args);
    }
  }
  std::fprintf(stderr, "relay: unknown command '%s' (try 'relay help')\n", argv[1]);
  return 2;
}
