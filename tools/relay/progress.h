// The progress line that relay get and relay upgrade draw on standard error:
// a bar, the bytes so far against the expected size, the rate, the time left
// and, where given, what is being fetched. Drawn only on a terminal, and not
// when the fetched data itself goes to that terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace relay {

class Progress {
 public:
  // Whether a bar may be drawn: standard error is a terminal and the data
  // does not go to the terminal on standard output.
  static bool Wanted(bool dataToStdout);

  explicit Progress(bool enabled) : enabled_(enabled) {}
  ~Progress() { End(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Any thread. `expected` 0: not known. A count that goes back starts a
  // new transfer (the rate is measured afresh). Redraws at most ten times a
  // second, and always for a finished transfer or a new label.
  void Update(std::uint64_t received, std::uint64_t expected, const std::string& label = std::string());
  // Ends the line, if one was drawn, so that what follows starts clean;
  // later updates draw nothing (a late notification cannot scribble after
  // the command's last words).
  void End();

  // The line itself (without "\r"), for a rate in bytes per second (< 0:
  // not measured yet).
  static std::string Format(std::uint64_t received, std::uint64_t expected, double rate,
                            const std::string& label);

 private:
  using Clock = std::chrono::steady_clock;
  const bool enabled_;
  std::mutex lock_;
  bool drawn_ = false;
  bool closed_ = false;
  std::string label_;
  std::uint64_t last_ = 0;
  std::uint64_t startBytes_ = 0;
  Clock::time_point start_{}, lastDraw_{};
  std::size_t width_ = 0;  // of the last line, to blank what a shorter one leaves
};

}  // namespace relay
