/*
 * Turns byte counts into a one-line display that is redrawn in place on standard error. Update
 * keeps the transfer's start, last count and label under a mutex, decides whether a redraw is due,
 * and has Format build the text from the rate it measures. End closes the line for good, after
 * which Update returns without drawing.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace relay {

namespace {

std::string Bytes(std::uint64_t n) {
  char text[32];
  if (n < 1024)
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(n));
  else if (n < 1024ull * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", n / 1024.0);
  else if (n < 1024ull * 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f MiB", n / 1048576.0);
  else
    std::snprintf(text, sizeof text, "%.2f GiB", n / 1073741824.0);
  return text;
}

std::string Duration(double seconds) {
  // Rounded to the nearest second first, so 59.6 shows as 1:00; 3725 seconds shows as 1:02:05.
  unsigned long long s = static_cast<unsigned long long>(seconds + 0.5);
  char text[32];
  if (s >= 360000)  // a hundred hours: no useful estimate
    return "--:--";
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%llu:%02llu", s / 60, s % 60);
  return text;
}

}  // namespace

bool Progress::Wanted(bool dataToStdout) {
  if (!isatty(STDERR_FILENO)) return false;
  return !(dataToStdout && isatty(STDOUT_FILENO));
}

std::string Progress::Format(std::uint64_t received, std::uint64_t expected, double rate,
                             const std::string& label) {
  std::string line;
  if (expected) {
    unsigned percent = received >= expected ? 100 : static_cast<unsigned>(100.0 * received / expected);
    line = "[";
    // Integer arithmetic rounds down: 50 of 200 bytes is 25 percent, and 25 * 30 / 100 fills 7 of
    // the 30 cells.
    for (unsigned i = 0; i < 30; ++i) line += i < percent * 30 / 100 ? '#' : '.';
    char pct[16];
    std::snprintf(pct, sizeof pct, "] %3u%%  ", percent);
    line += pct;
    line += Bytes(received) + " / " + Bytes(expected);
  } else {
    line = Bytes(received);
  }
  if (rate >= 0) {
    line += "  " + Bytes(static_cast<std::uint64_t>(rate)) + "/s";
    if (expected) {
      if (received >= expected)
        line += "  done";
      else if (rate > 0)
        line += "  " + Duration(static_cast<double>(expected - received) / rate) + " left";
      else
        line += "  --:-- left";
    }
  }
  if (!label.empty()) line += "  " + label;
  return line;
}

void Progress::Update(std::uint64_t received, std::uint64_t expected, const std::string& label) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> guard(lock_);
  // Nothing to show before the first byte or size is known.
  if (closed_ || (!drawn_ && received == 0 && expected == 0)) return;
  auto now = Clock::now();
  // A count that goes back is the next transfer. The label alone does not
  // say so: it may only become known while the transfer runs.
  bool fresh = start_ == Clock::time_point{} || received < last_;
  if (fresh) {
    start_ = now;
    startBytes_ = received;
  }
  fresh = fresh || label != label_;
  label_ = label;
  // Stored even when the redraw is skipped below, so a count going back is judged against the
  // latest update, not the last one drawn.
  last_ = received;
  bool finished = expected && received >= expected;
  if (drawn_ && !fresh && !finished && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  // The rate covers only bytes since this transfer's first update: starting at 1000 and reaching
  // 5000 after 2 seconds gives 2000 bytes a second.
  double seconds = std::chrono::duration<double>(now - start_).count();
  // Under a quarter second the rate says nothing yet, unless it is all.
  double rate = seconds >= 0.25 || (finished && seconds > 0) ? (received - startBytes_) / seconds : -1;
  std::string line = Format(received, expected, rate, label);
  std::size_t width = line.size();
  // The carriage return overwrites without erasing: after a 60-character line, one of 52 gets 8
  // trailing blanks.
  if (width < width_) line.append(width_ - width, ' ');
  width_ = width;
  std::fprintf(stderr, "\r%s", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::End() {
  std::lock_guard<std::mutex> guard(lock_);
  if (drawn_) std::fputs("\n", stderr);
  // Clearing this lets the destructor call End again without a second newline.
  drawn_ = false;
  closed_ = true;
}

}  // namespace relay
