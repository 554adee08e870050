// relay get: fetches one address through the module, as a host does: it
// loads librelaycomms.so from beside the relay executable, makes a comms
// object through the exports and asks it for the page with a threaded
// GetWebPage. The page goes to standard output or, with -o, into a file:
// written anew, or with --continue resumed from the end of what the file
// already holds (the module's resume).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "module_loader.h"
#include "progress.h"
#include "relaycomms/relay.h"
#include "relaycomms/web_failure.h"

namespace {

const char* const kUsage =
    "relay get URL [-o FILE [--continue]] [--post DATA] [--retry N] [--retry-max-time SECONDS]";

using relay::kKindComms;
// Exit codes, after curl's where one fits (the README lists them).
constexpr int kExitFailed = 1;     // any failure without a more precise code
constexpr int kExitAddress = 3;    // malformed address, or not http/https
constexpr int kExitNoSession = 4;  // OnDone(0) without a reason: must not read as success
constexpr int kExitResolve = 6;
constexpr int kExitConnect = 7;
constexpr int kExitHttpStatus = 22;
constexpr int kExitWrite = 23;
constexpr int kExitMemory = 27;
constexpr int kExitTimeout = 28;
constexpr int kExitTls = 35;
constexpr int kExitReceive = 56;
constexpr int kExitCertificate = 60;

// Where a file name's folder ends.
#ifdef _WIN32
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

int ExitCodeFor(const RelayWebFailure& f, std::uint32_t doneCode) {
  switch (f.kind) {
    case kWebFailureAddress: return kExitAddress;
    case kWebFailureResolve: return kExitResolve;
    case kWebFailureConnect: return kExitConnect;
    case kWebFailureTls: return kExitTls;
    case kWebFailureCertificate: return kExitCertificate;
    case kWebFailureTimeout: return kExitTimeout;
    case kWebFailureHttpStatus: return kExitHttpStatus;
    case kWebFailureReceive: return kExitReceive;
    case kWebFailureLocalFile: return kExitWrite;
    case kWebFailureMemory: return kExitMemory;
    case kWebFailureNone: return doneCode == 0 ? kExitNoSession : kExitFailed;
    default: return kExitFailed;
  }
}

class Host final : public IRelayNotify {
 public:
  Host(bool toStdout, bool showProgress) : toStdout_(toStdout), progress_(showProgress) {}

  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override {
    return relaycomms::kResultNotImplemented;
  }
  std::uint32_t RC_STDCALL AddRef() override { return 1; }
  std::uint32_t RC_STDCALL Release() override { return 1; }
  std::int32_t RC_STDCALL OnWebPage(const std::uint8_t* data, std::uint32_t length) override {
    EndProgress();
    int code = 0;
    // The data is only valid during the call.
    if (toStdout_ && length &&
        (!data || std::fwrite(data, 1, length, stdout) != length || std::fflush(stdout) != 0)) {
      const int error = errno;
      std::fprintf(stderr, "relay get: cannot write the page to standard output: %s (errno %d)\n",
                   std::strerror(error), error);
      code = kExitWrite;
    }
    Finish(code);
    return 0;
  }
  std::int32_t RC_STDCALL OnMessage(std::uint32_t, IXMLParser*) override { return 0; }
  std::int32_t RC_STDCALL OnConnect(std::uint32_t) override { return 0; }
  // The failure is reported by Run, once the module's reason can be read.
  std::int32_t RC_STDCALL OnDone(std::uint32_t code) override {
    EndProgress();
    {
      std::lock_guard<std::mutex> guard(lock_);
      doneCode_ = code;
      failed_ = true;
    }
    Finish(kExitFailed);
    return 0;
  }
  std::int32_t RC_STDCALL OnWebProgress(relaycomms::rc_bool, std::uint32_t received,
                                        std::uint32_t expected) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (done_) return 0;
    }
    progress_.Update(received, expected);
    return 0;
  }
  std::int32_t RC_STDCALL OnReserved() override { return 0; }
  std::int32_t RC_STDCALL OnFilterMessage(std::uint32_t, std::uint32_t, IXMLParser*) override { return 0; }
  std::int32_t RC_STDCALL OnFilterConnect(std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnFilterDisconnect(std::uint32_t, std::uint32_t) override { return 0; }

  // Whether the request ended through OnDone, and with which code.
  bool Failed(std::uint32_t* code) {
    std::lock_guard<std::mutex> guard(lock_);
    if (code) *code = doneCode_;
    return failed_;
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
    failed_ = false;
    doneCode_ = 0;
  }

 private:
  void EndProgress() { progress_.End(); }
  void Finish(int code) {
    std::lock_guard<std::mutex> guard(lock_);
    if (done_) return;
    done_ = true;
    code_ = code;
    ended_.notify_all();
  }

  const bool toStdout_;
  relay::Progress progress_;
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;
  int code_ = 0;
  bool failed_ = false;
  std::uint32_t doneCode_ = 0;
};

// Why the module refused a request outright: the same rules it applies
// before a transfer starts (it reports them in its log, not to the host).
std::string RefusalReason(const std::string& url, const std::string& file, const std::string& post) {
  auto starts = [&](const char* scheme) { return strncasecmp(url.c_str(), scheme, std::strlen(scheme)) == 0; };
  if (url.size() > 1023) return "request refused: the address is longer than 1023 characters";
  if (file.size() > 259) return "request refused: the file name is longer than 259 characters";
  if (post.size() > 10239) return "request refused: the post data is longer than 10239 characters";
  if (!starts("http://") && !starts("https://"))
    return "request refused: unsupported scheme (only http and https addresses are fetched)";
  return "request refused: malformed address (no host)";
}

// A whole number of at most `max` in `text`, or -1.
long Number(const std::string& text, long max) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  long value = std::stol(text);
  return value <= max ? value : -1;
}

int Run(const std::vector<std::string>& args) {
  std::string url, file, post;
  bool haveFile = false, havePost = false, resume = false;
  // Retries are made here rather than by the module, so that they can be
  // counted: -1 none, otherwise at most this many after the first attempt.
  long retries = -1, retryMaxTime = -1;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-o" || a == "--post") {
      if (i + 1 >= args.size()) return relay::UsageError(kUsage, a + " needs a value");
      (a == "-o" ? file : post) = args[++i];
      (a == "-o" ? haveFile : havePost) = true;
    } else if (a == "--continue") {
      resume = true;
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
  if (resume && !haveFile) return relay::UsageError(kUsage, "--continue needs -o FILE");
  if (haveFile) {
    // A folder that cannot take the file is named at once rather than
    // reported as a failed download.
    std::size_t slash = file.find_last_of(kSeparators);
    std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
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
  // The module resumes any file it is given from its end, whatever the file
  // holds; an earlier, unrelated file would be stitched to the new resource.
  // So, as curl -o does, the file is written anew (emptied only now, once
  // the request can be made) unless the user says it holds the start of
  // this very resource.
  if (haveFile && !resume) {
    // Only a file is emptied: a device (/dev/full, NUL) takes the page as it is.
    std::error_code ec;
    bool regular = std::filesystem::is_regular_file(file, ec);
    ec.clear();
    if (regular) std::filesystem::resize_file(file, 0, ec);
    if (ec) {
      std::fprintf(stderr, "relay get: cannot write %s: %s\n", file.c_str(), ec.message().c_str());
      kill(kKindComms, object);
      return 2;
    }
  }
  Host host(!haveFile, relay::Progress::Wanted(!haveFile));
  comms->SetNotify(&host);
  int code;
  // One line that names the address and the cause of a failed attempt,
  // from the module's own record of the failure (the same text as its log
  // line); gives the exit code.
  auto reportFailure = [&]() {
    std::uint32_t doneCode = 0;
    if (!host.Failed(&doneCode)) return kExitFailed;
    RelayWebFailure failure{};
    auto getFailure = reinterpret_cast<GetWebFailureFn>(module.Symbol("GetWebFailure"));
    if (getFailure && getFailure(object, &failure)) {
      std::fprintf(stderr, "relay get: %s\n", failure.text);
    } else {
      const char* what = doneCode == 0   ? "no session or connection"
                         : doneCode == 1 ? "request refused or server error"
                         : doneCode == 2 ? "download failed"
                                         : "failed";
      std::fprintf(stderr, "relay get: %s: %s\n", url.c_str(), what);
    }
    return ExitCodeFor(failure, doneCode);
  };
  const auto start = std::chrono::steady_clock::now();
  // Pauses between attempts as the module's own retries make them: 0.5 s,
  // doubling up to 30 s, each cut by up to half at random.
  std::minstd_rand jitter{std::random_device{}()};
  double pause = 0.5;
  for (long attempt = 0;; ++attempt) {
    // Each attempt resumes what the last one left in FILE.
    if (!comms->GetWebPage(url.c_str(), havePost ? post.c_str() : nullptr, haveFile ? file.c_str() : nullptr, 0,
                           1)) {
      // Refused before it started, with no callback: trying again would end
      // the same way.
      std::fprintf(stderr, "relay get: %s: %s\n", url.c_str(), RefusalReason(url, file, post).c_str());
      code = kExitAddress;
      break;
    }
    code = host.Wait();
    if (code == 0) break;
    if (host.Failed(nullptr)) code = reportFailure();
    if (attempt >= retries) break;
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
