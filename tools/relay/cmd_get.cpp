// relay get: fetches one address through the module, as a host does: it
// loads librelaycomms.so from beside the relay executable, makes a comms
// object through the exports and asks it for the page with a threaded
// GetWebPage. The page goes to standard output or, with -o, into a file
// (which the module resumes when it already holds part of the resource).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "module_loader.h"
#include "relaycomms/relay.h"

namespace {

const char* const kUsage = "relay get URL [-o FILE] [--post DATA] [--retry N] [--retry-max-time SECONDS]";

using relay::kKindComms;
// OnDone(0) (no session or connection) must not read as success.
constexpr int kExitNoSession = 4;

class Host final : public IRelayNotify {
 public:
  Host(bool toStdout, bool showProgress) : toStdout_(toStdout), showProgress_(showProgress) {}

  std::int32_t QueryInterface(const relaycomms::Guid&, void**) override { return relaycomms::kResultNotImplemented; }
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  std::int32_t OnWebPage(const std::uint8_t* data, std::uint32_t length) override {
    EndProgress();
    int code = 0;
    // The data is only valid during the call.
    if (toStdout_ && length && (!data || std::fwrite(data, 1, length, stdout) != length || std::fflush(stdout) != 0)) {
      std::fprintf(stderr, "relay get: cannot write the page to standard output\n");
      code = 1;
    }
    Finish(code);
    return 0;
  }
  std::int32_t OnMessage(std::uint32_t, IXMLParser*) override { return 0; }
  std::int32_t OnConnect(std::uint32_t) override { return 0; }
  std::int32_t OnDone(std::uint32_t code) override {
    EndProgress();
    const char* what = code == 0 ? "no session or connection" : code == 1 ? "request refused or server error"
                     : code == 2 ? "download failed" : "failed";
    std::fprintf(stderr, "relay get: %s\n", what);
    Finish(code == 0 ? kExitNoSession : static_cast<int>(code));
    return 0;
  }
  std::int32_t OnWebProgress(relaycomms::rc_bool, std::uint32_t received, std::uint32_t expected) override {
    if (!showProgress_) return 0;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(lock_);
    if (done_ || (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100) && received != expected)) return 0;
    lastDraw_ = now;
    drawn_ = true;
    char line[128];
    if (expected) {
      unsigned percent = static_cast<unsigned>(received > expected ? 100 : 100.0 * received / expected);
      char bar[31];
      for (unsigned i = 0; i < 30; ++i) bar[i] = i < percent * 30 / 100 ? '#' : '.';
      bar[30] = 0;
      std::snprintf(line, sizeof line, "\r[%s] %3u%%  %.1f / %.1f MB ", bar, percent, received / 1048576.0,
                    expected / 1048576.0);
    } else {
      std::snprintf(line, sizeof line, "\r%.1f MB ", received / 1048576.0);
    }
    std::fputs(line, stderr);
    return 0;
  }
  std::int32_t OnReserved() override { return 0; }
  std::int32_t OnFilterMessage(std::uint32_t, std::uint32_t, IXMLParser*) override { return 0; }
  std::int32_t OnFilterConnect(std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t OnFilterDisconnect(std::uint32_t, std::uint32_t) override { return 0; }

  // Whether the request has ended, and with which exit code.
  bool Ended(int* code) {
    std::lock_guard<std::mutex> guard(lock_);
    if (done_) *code = code_;
    return done_;
  }

  int Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    ended_.wait(guard, [&] { return done_; });
    return code_;
  }

  // Ready for the next attempt of the request.
  void Rearm() {
    std::lock_guard<std::mutex> guard(lock_);
    done_ = false;
    code_ = 0;
  }

 private:
  void EndProgress() {
    std::lock_guard<std::mutex> guard(lock_);
    if (drawn_) std::fputs("\n", stderr);
    drawn_ = false;
  }
  void Finish(int code) {
    std::lock_guard<std::mutex> guard(lock_);
    if (done_) return;
    done_ = true;
    code_ = code;
    ended_.notify_all();
  }

  const bool toStdout_;
  const bool showProgress_;
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;
  int code_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_;
};

// A whole number of at most `max` in `text`, or -1.
long Number(const std::string& text, long max) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  long value = std::stol(text);
  return value <= max ? value : -1;
}

int Run(const std::vector<std::string>& args) {
  std::string url, file, post;
  bool haveFile = false, havePost = false;
  // Retries are made here rather than by the module, so that they can be
  // counted: -1 none, otherwise at most this many after the first attempt.
  long retries = -1, retryMaxTime = -1;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-o" || a == "--post") {
      if (i + 1 >= args.size()) return relay::UsageError(kUsage, a + " needs a value");
      (a == "-o" ? file : post) = args[++i];
      (a == "-o" ? haveFile : havePost) = true;
    } else if (a == "--retry" || a == "--retry-max-time") {
      long value = i + 1 < args.size() ? Number(args[i + 1], 1000000) : -1;
      if (value < 0) return relay::UsageError(kUsage, a + " needs a whole number");
      (a == "--retry" ? retries : retryMaxTime) = value;
      ++i;
    } else if (!a.empty() && a[0] == '-') {
      return relay::UsageError(kUsage, "unknown option '" + a + "'");
    } else if (url.empty()) {
      url = a;
    } else {
      return relay::UsageError(kUsage, "more than one URL");
    }
  }
  if (url.empty()) return relay::UsageError(kUsage, "no URL");
  // A time limit alone retries until the time is up.
  if (retryMaxTime >= 0 && retries < 0) retries = std::numeric_limits<long>::max();
  if (haveFile && file.empty()) return relay::UsageError(kUsage, "-o needs a file name");
  if (haveFile) {
    // A folder that cannot take the file is named at once rather than
    // reported as a failed download.
    std::string folder = file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/') + 1);
    if (access(folder.c_str(), W_OK) != 0) {
      std::fprintf(stderr, "relay get: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
      return 2;
    }
  }

  relay::Module module;
  std::string why;
  if (!module.Load(&why)) {
    std::fprintf(stderr, "relay get: %s\n", why.c_str());
    return 1;
  }
  auto query = module.query;
  auto kill = module.kill;
  void* object = nullptr;
  if (!query(kKindComms, &object) || !object) {
    std::fprintf(stderr, "relay get: the module made no comms object\n");
    return 1;
  }
  auto* comms = static_cast<IRelayObject*>(object);
  Host host(!haveFile, isatty(STDERR_FILENO) != 0);
  comms->SetNotify(&host);
  int code;
  const auto start = std::chrono::steady_clock::now();
  // Pauses between attempts as the module's own retries make them: 0.5 s,
  // doubling up to 30 s, each cut by up to half at random.
  std::minstd_rand jitter{std::random_device{}()};
  double pause = 0.5;
  for (long attempt = 0;; ++attempt) {
    // Each attempt resumes what the last one left in FILE.
    if (comms->GetWebPage(url.c_str(), havePost ? post.c_str() : nullptr, haveFile ? file.c_str() : nullptr, 0,
                          1)) {
      code = host.Wait();
    } else {
      // Refused (an address too long, another scheme) or no thread: trying
      // again would end the same way.
      std::fprintf(stderr, "relay get: the request was refused or could not be started\n");
      code = 1;
      break;
    }
    if (code == 0 || attempt >= retries) break;
    double wait = pause / 2 + pause / 2 * (jitter() % 1001) / 1000.0;
    pause = pause * 2 > 30 ? 30 : pause * 2;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (retryMaxTime >= 0 && elapsed + wait > static_cast<double>(retryMaxTime)) break;
    if (retries == std::numeric_limits<long>::max())
      std::fprintf(stderr, "relay get: trying again in %.1f s (retry %ld)\n", wait, attempt + 1);
    else
      std::fprintf(stderr, "relay get: trying again in %.1f s (retry %ld of %ld)\n", wait, attempt + 1, retries);
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    host.Rearm();
  }
  comms->SetNotify(nullptr);
  kill(kKindComms, object);
  return code;
}

relay::Registration reg{{"get", kUsage, &Run}};

}  // namespace
