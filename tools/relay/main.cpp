#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#ifndef RC_VERSION
#define RC_VERSION "unknown"
#endif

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

bool UsageMentions(const char* usage, const std::string& option) {
  // An option counts when it stands in the usage text as a word of its own:
  // "--post" is not mentioned by "--postfix".
  std::string_view text(usage);
  for (std::size_t at = text.find(option); at != std::string_view::npos; at = text.find(option, at + 1)) {
    bool startOk = at == 0 || std::strchr(" [{|", text[at - 1]) != nullptr;
    std::size_t end = at + option.size();
    bool endOk = end == text.size() || std::strchr(" ]}|.", text[end]) != nullptr;
    if (startOk && endOk) return true;
  }
  return false;
}

ArgsAction PrepareArgs(const Command& command, std::vector<std::string>* args) {
  std::vector<std::string> out;
  out.reserve(args->size());
  bool options = true;
  for (std::string& a : *args) {
    if (!options) {
      out.push_back(std::move(a));
      continue;
    }
    if (a == "--") {
      // Everything after "--" reaches the command untouched.
      options = false;
      out.push_back(std::move(a));
      continue;
    }
    if (a == "--help" || (a == "-h" && !UsageMentions(command.usage, "-h"))) return ArgsAction::kHelp;
    std::size_t eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos && eq > 2 &&
        UsageMentions(command.usage, a.substr(0, eq))) {
      out.push_back(a.substr(0, eq));
      out.push_back(a.substr(eq + 1));
      continue;
    }
    out.push_back(std::move(a));
  }
  *args = std::move(out);
  return ArgsAction::kRun;
}

// Edits between two words, a swap of neighbours counting as one (the most
// common slip: "gte" for "get").
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

const Command* NearestCommand(const std::string& typed) {
  // Close enough to be a typing slip: at most two edits (one for very short
  // words, where two edits reach almost anything), or a unique prefix.
  const Command* best = nullptr;
  std::size_t bestDistance = typed.size() <= 3 ? 2 : 3;
  const Command* prefix = nullptr;
  int prefixes = 0;
  for (const Command& c : Commands()) {
    std::size_t d = EditDistance(typed, c.name);
    if (d < bestDistance) {
      bestDistance = d;
      best = &c;
    }
    if (!typed.empty() && std::strncmp(c.name, typed.c_str(), typed.size()) == 0) {
      prefix = &c;
      ++prefixes;
    }
  }
  if (best) return best;
  return prefixes == 1 ? prefix : nullptr;
}

}  // namespace relay

static void PrintHelp(FILE* out) {
  std::fprintf(out, "usage: relay COMMAND [ARGS...]\n\ncommands:\n");
  for (const auto& c : relay::Commands()) std::fprintf(out, "  %s\n", c.usage);
  std::fprintf(out, "\n'relay COMMAND --help' shows one command's usage; 'relay --version' the version.\n");
}

static const relay::Command* FindCommand(const char* name) {
  for (const auto& c : relay::Commands())
    if (!std::strcmp(name, c.name)) return &c;
  return nullptr;
}

static int UnknownCommand(const char* name) {
  const relay::Command* near = relay::NearestCommand(name);
  if (near)
    std::fprintf(stderr, "relay: unknown command '%s' (did you mean '%s'? try 'relay help')\n", name, near->name);
  else
    std::fprintf(stderr, "relay: unknown command '%s' (try 'relay help')\n", name);
  return 2;
}

// Commands that open TLS connections check the trust files first: a named
// file that cannot be read fails every connection, and said here the cause
// is plain instead of a handshake failure later.
static bool TrustFilesReadable(const char* command) {
  static const char* const kTlsCommands[] = {"connect", "get", "upgrade", "demo"};
  if (std::none_of(std::begin(kTlsCommands), std::end(kTlsCommands),
                   [&](const char* n) { return !std::strcmp(n, command); }))
    return true;
  for (const char* variable : {"RELAYCOMMS_CA_FILE", "SSL_CERT_FILE"}) {
    const char* file = std::getenv(variable);
    if (!file || !*file) continue;
    FILE* in = std::fopen(file, "rb");
    if (!in) {
      std::fprintf(stderr, "relay %s: cannot read the CA file %s named by %s: %s\n", command, file, variable,
                   std::strerror(errno));
      return false;
    }
    // A certificate is a PEM block; anything else would be refused later.
    std::string text;
    char buffer[4096];
    std::size_t n;
    bool found = false;
    while (!found && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
      text.append(buffer, n);
      found = text.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
      if (text.size() > 64) text.erase(0, text.size() - 64);
    }
    bool failed = std::ferror(in) != 0;
    int error = errno;
    std::fclose(in);
    if (!found) {
      std::fprintf(stderr, "relay %s: cannot read the CA file %s named by %s: %s\n", command, file, variable,
                   failed ? std::strerror(error) : "no PEM certificate in it");
      return false;
    }
  }
  return true;
}

static int CommandHelp(const relay::Command& c) {
  std::printf("usage: %s\n", c.usage);
  return 0;
}

int main(int argc, char** argv) {
#ifdef _WIN32
  // Commands read and write exact bytes; text mode would turn each "\n"
  // into "\r\n" and stop reading at a ^Z. Messages keep the same line ends
  // as on Linux, so that scripts read them alike.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  if (argc < 2) {
    std::fprintf(stderr, "relay: no command given (try 'relay help')\n");
    return 2;
  }
  const char* first = argv[1];
  if (!std::strcmp(first, "--version") || !std::strcmp(first, "-V") || !std::strcmp(first, "version")) {
    std::printf("relay %s\n", RC_VERSION);
    return 0;
  }
  if (!std::strcmp(first, "help") || !std::strcmp(first, "--help") || !std::strcmp(first, "-h")) {
    if (argc < 3) {
      PrintHelp(stdout);
      return 0;
    }
    // "relay help COMMAND" is "relay COMMAND --help".
    const relay::Command* c = FindCommand(argv[2]);
    return c ? CommandHelp(*c) : UnknownCommand(argv[2]);
  }
  const relay::Command* c = FindCommand(first);
  if (!c) return UnknownCommand(first);
  std::vector<std::string> args(argv + 2, argv + argc);
  if (relay::PrepareArgs(*c, &args) == relay::ArgsAction::kHelp) return CommandHelp(*c);
  if (!TrustFilesReadable(c->name)) return 2;
  return c->run(args);
}
