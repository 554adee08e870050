// The parts of the program runner that are the same on every system.
#include "support/run_program.h"

namespace rctest {

std::string RelayPath() {
#ifdef _WIN32
  return std::string(RC_BIN_DIR) + "/relay.exe";
#else
  return std::string(RC_BIN_DIR) + "/relay";
#endif
}

Ran RunRelay(const std::vector<std::string>& args, const RunOptions& options) {
  return RunProgram(RelayPath(), args, options);
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // inWord is kept apart from word being empty, so that '' yields an empty argument while a run of
  // spaces yields none: a  'b c' '' gives a, then b c, then an empty string. A quote left open
  // takes in the rest of the line.
  bool inWord = false, quoted = false;
  for (char c : line) {
    if (c == '\'') {
      quoted = !quoted;
      inWord = true;
    } else if (c == ' ' && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

}  // namespace rctest
