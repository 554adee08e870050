// soak_host: a host that loads librelaycomms.so through its exports and
// receives a long stream of numbered messages from `relay serve --soak`
// through a catch-all filter, while the server cuts the connection at random
// moments. After every cut it connects again. At the end it checks, against
// the server's report for each connection, that every message the server
// handed to TLS arrived once, whole and in order, and that the process's
// resident memory did not grow beyond a bound after warm-up.
//
// Exit status: 0 when every check holds, 1 when one fails, 2 on bad usage.
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relaycomms/exports.h"
#include "relaycomms/relay.h"
#include "relaycomms/xml.h"
#include "soak_wire.h"
#include "support/module_loader.h"
#include "support/resident_memory.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Set by SIGINT/SIGTERM: the run stops, and the server goes with it.
volatile std::sig_atomic_t g_interrupted = 0;
void OnSignal(int) { g_interrupted = 1; }

const char kUsage[] =
    "usage: soak_host [--messages N] [--cut-every N] [--seed S] [--window N] [--warmup N]\n"
    "                 [--rss-bound-mb MB] [--stall-seconds S] [--no-compress] [--relay PATH]\n";

// Resident memory is not a meaningful figure under the sanitizers:
// AddressSanitizer's quarantine holds freed blocks on purpose, and
// ThreadSanitizer's shadow memory grows with every new address it sees.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kRssMeaningful = false;
#else
constexpr bool kRssMeaningful = true;
#endif
#else
constexpr bool kRssMeaningful = true;
#endif

struct Settings {
  std::uint64_t messages = 1000000;
  std::uint64_t cutEvery = 5000;
  std::uint64_t seed = 0;
  bool seedGiven = false;
  std::uint64_t window = 0;  // the server's window; 0: off
  std::uint64_t warmup = 0;  // 0: a tenth of the messages, at most 50,000
  double rssBoundMb = 4.0;
  int stallSeconds = 30;
  bool compress = true;
  std::string relay;
};

std::string SelfDir() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  std::string path(self);
  return path.substr(0, path.rfind('/'));
}

using test_support::ResidentBytes;

double Mb(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// ------------------------------------------------------------- the server

// `relay serve --soak` as a child process; a thread reads its stdout, where
// it reports each connection as "soak conn C sent K cut KIND".
class Server {
 public:
  struct Report {
    std::uint64_t sent = 0;
    std::string cut;
  };

  bool Start(const Settings& s, std::string* why) {
    int fds[2];
    if (pipe(fds) != 0) {
      *why = "cannot make a pipe";
      return false;
    }
    std::vector<std::string> args = {s.relay,
                                     "serve",
                                     "--port",
                                     "0",
                                     "--soak",
                                     std::to_string(s.messages),
                                     "--soak-seed",
                                     std::to_string(s.seed),
                                     "--soak-window",
                                     std::to_string(s.window),
                                     "--soak-cut-every",
                                     std::to_string(s.cutEvery)};
    if (s.compress) args.push_back("--compress");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    int rc = posix_spawn(&pid_, s.relay.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      *why = "cannot start " + s.relay + ": " + std::strerror(rc);
      return false;
    }
    out_ = fdopen(fds[0], "r");
    // The first lines say where it listens and which CA it made.
    char line[512];
    while (port_ == 0 || caFile_.empty()) {
      if (std::fgets(line, sizeof line, out_) == nullptr) {
        *why = "relay serve ended before it was listening";
        return false;
      }
      unsigned port = 0;
      if (std::sscanf(line, "listening on 127.0.0.1:%u", &port) == 1) port_ = port;
      const char* ca = std::strstr(line, "RELAYCOMMS_CA_FILE=");
      if (ca != nullptr) {
        caFile_ = ca + std::strlen("RELAYCOMMS_CA_FILE=");
        while (!caFile_.empty() && (caFile_.back() == '\n' || caFile_.back() == '\r')) caFile_.pop_back();
      }
    }
    reader_ = std::thread([this] { ReadReports(); });
    return true;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
  }

  ~Server() { Stop(); }

  std::uint32_t Port() const { return port_; }
  const std::string& CaFile() const { return caFile_; }

  bool WaitForDone(int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> g(lock_);
        if (done_) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The server's stdout has closed: it stopped, on its own or killed.
  bool Ended() {
    std::lock_guard<std::mutex> g(lock_);
    return ended_;
  }

  std::map<std::uint64_t, Report> Reports() {
    std::lock_guard<std::mutex> g(lock_);
    return reports_;
  }

 private:
  void ReadReports() {
    char line[512];
    while (std::fgets(line, sizeof line, out_) != nullptr) {
      unsigned long long conn = 0, sent = 0, total = 0, conns = 0;
      char cut[32] = "";
      std::lock_guard<std::mutex> g(lock_);
      if (std::sscanf(line, "soak conn %llu sent %llu cut %31s", &conn, &sent, cut) == 3) {
        reports_[conn] = Report{sent, cut};
      } else if (std::sscanf(line, "soak done total %llu connections %llu", &total, &conns) == 2) {
        done_ = true;
      }
    }
    std::lock_guard<std::mutex> g(lock_);
    ended_ = true;
  }

  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::uint32_t port_ = 0;
  std::string caFile_;
  std::thread reader_;
  std::mutex lock_;
  std::map<std::uint64_t, Report> reports_;
  bool done_ = false;
  bool ended_ = false;
};

// --------------------------------------------------------------- the host

// The module beside this program, through the loader the tests use; it
// must offer the comms object.
bool LoadModule(rctest::ModuleExports* module, std::string* why) {
  if (!module->Load(SelfDir() + "/librelaycomms.so", why)) return false;
  std::uint32_t highest = kSupportedObjectsQueryCount, kind = 0, value = 0;
  if (module->getSupportedObjects(&highest, &kind, &value)) {
    for (std::uint32_t i = 0; i <= highest; ++i) {
      std::uint32_t index = i;
      if (module->getSupportedObjects(&index, &kind, &value) && kind == kObjectKindComms) return true;
    }
  }
  *why = "the module does not offer the comms object";
  return false;
}

// Everything the filter delivers arrives here, on the thread that calls
// ProcessFilter: the counters need no lock.
class Host final : public IRelayNotify {
 public:
  Host(IRelayObject* comms, std::uint32_t port) : comms_(comms), port_(port) {}

  std::int32_t QueryInterface(const relaycomms::Guid&, void**) override {
    return relaycomms::kResultNotImplemented;
  }
  std::uint32_t AddRef() override { return 0; }
  std::uint32_t Release() override { return 0; }
  std::int32_t OnWebPage(const std::uint8_t*, std::uint32_t) override { return 0; }
  // The catch-all filter takes everything; anything that reaches the
  // callback object instead went past the filter.
  std::int32_t OnMessage(std::uint32_t, IXMLParser*) override {
    ++bypassed;
    return 0;
  }
  std::int32_t OnConnect(std::uint32_t) override {
    ++bypassed;
    return 0;
  }
  std::int32_t OnDone(std::uint32_t) override {
    ++bypassed;
    return 0;
  }
  std::int32_t OnWebProgress(relaycomms::rc_bool, std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t OnReserved() override { return 0; }

  std::int32_t OnFilterMessage(std::uint32_t, std::uint32_t id, IXMLParser* message) override {
    ++events;
    if (id == relay::soak::kDoneId) {
      done = true;
    } else if (id == relay::soak::kDataId) {
      Data(message);
    } else {
      Fault("a message with id " + std::to_string(id));
      ++unexpected;
    }
    return 0;
  }
  std::int32_t OnFilterConnect(std::uint32_t, std::uint32_t result) override {
    ++events;
    if (result == 0) {
      ++connects;
      connected = true;
    } else {
      ++connectFailures;
      comms_->Connect("127.0.0.1", port_);
    }
    return 0;
  }
  std::int32_t OnFilterDisconnect(std::uint32_t, std::uint32_t) override {
    ++events;
    ++disconnects;
    connected = false;
    if (!done) comms_->Connect("127.0.0.1", port_);
    return 0;
  }

  // Acknowledges what has been taken out of the queue on the current
  // connection: every 32 messages while busy, whenever the queue runs dry,
  // and again now and then in case a send was dropped during a state change.
  void MaybeAck(bool idle, Clock::time_point now) {
    if (!connected || conn == 0) return;
    std::uint64_t have = received[conn];
    bool due = have > acked ? (have - acked >= 32 || idle)
                            : (idle && now - lastAck > std::chrono::milliseconds(250));
    if (!due) return;
    std::string text = std::to_string(conn) + " " + std::to_string(have);
    comms_->SendText(relay::soak::kAckId, text.c_str());
    acked = have;
    lastAck = now;
  }

  void Fault(const std::string& what) {
    if (faults.size() < 20) faults.push_back(what);
  }

  std::uint64_t events = 0, total = 0, connects = 0, connectFailures = 0, disconnects = 0;
  std::uint64_t afterDisconnect = 0;
  std::uint64_t gaps = 0, missing = 0, disorder = 0, corrupt = 0, unexpected = 0, bypassed = 0;
  bool connected = false, done = false;
  std::map<std::uint64_t, std::uint64_t> received;  // per server connection
  std::vector<std::string> faults;

 private:
  void Data(IXMLParser* message) {
    std::uint32_t c = 0, s = 0;
    const char* text = nullptr;
    bool ok = false;
    try {
      ok = message != nullptr && message->GetDWord("X/m/c", &c) && message->GetDWord("X/m/s", &s) &&
           message->GetText("X/m", &text);
    } catch (const char* e) {
      Fault(std::string("reading a message threw: ") + e);
    }
    if (!ok || text == nullptr || relay::soak::Filler(c, s) != text) {
      ++corrupt;
      Fault("a corrupt message (connection " + std::to_string(c) + ", number " + std::to_string(s) + ")");
      return;
    }
    ++total;
    if (c < conn) {
      ++disorder;
      Fault("message " + std::to_string(s) + " of connection " + std::to_string(c) + " after connection " +
            std::to_string(conn));
      return;
    }
    if (c > conn) {
      conn = c;
      next = 0;
      acked = 0;
    }
    if (s != next) {
      if (s > next) {
        ++gaps;
        missing += s - next;
        Fault("connection " + std::to_string(c) + ": message " + std::to_string(s) + " where " +
              std::to_string(next) + " was due");
      } else {
        ++disorder;
        Fault("connection " + std::to_string(c) + ": message " + std::to_string(s) + " again or late");
        return;
      }
    }
    next = static_cast<std::uint64_t>(s) + 1;
    ++received[c];
    // A message the socket had received before it saw the close can reach
    // the filter after the disconnect event: legal, and worth knowing.
    if (!connected) ++afterDisconnect;
  }

  IRelayObject* comms_;
  std::uint32_t port_;
  std::uint64_t conn = 0;  // server connection of the latest message
  std::uint64_t next = 0;  // number due next on it
  std::uint64_t acked = 0;
  Clock::time_point lastAck{};
};

bool ParseU64(const char* text, std::uint64_t* out) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno == ERANGE) return false;
  *out = v;
  return true;
}

int Usage(const char* why) {
  std::fprintf(stderr, "soak_host: %s\n%s", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  s.relay = SelfDir() + "/relay";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    std::uint64_t n = 0;
    if (a == "--no-compress") {
      s.compress = false;
      continue;
    }
    if (v == nullptr) return Usage((a + " needs a value").c_str());
    ++i;
    if (a == "--relay") {
      s.relay = v;
      continue;
    }
    if (a == "--rss-bound-mb") {
      char* end = nullptr;
      s.rssBoundMb = std::strtod(v, &end);
      if (*end != '\0' || !(s.rssBoundMb > 0)) return Usage("--rss-bound-mb needs a positive number");
      continue;
    }
    if (!ParseU64(v, &n)) return Usage((a + " needs a number").c_str());
    if (a == "--messages" && n > 0) {
      s.messages = n;
    } else if (a == "--cut-every") {
      s.cutEvery = n;
    } else if (a == "--seed") {
      s.seed = n;
      s.seedGiven = true;
    } else if (a == "--window") {
      s.window = n;
    } else if (a == "--warmup") {
      s.warmup = n;
    } else if (a == "--stall-seconds" && n > 0 && n < 3600) {
      s.stallSeconds = static_cast<int>(n);
    } else {
      return Usage(("bad argument " + a + " " + v).c_str());
    }
  }
  if (!s.seedGiven) s.seed = std::random_device{}();
  if (s.warmup == 0) s.warmup = std::min<std::uint64_t>(s.messages / 10, 50000);
  if (s.warmup >= s.messages) return Usage("--warmup must be below --messages");

  std::printf("soak: %" PRIu64 " messages, a cut every %" PRIu64 " on average, window %s, seed %" PRIu64 "\n",
              s.messages, s.cutEvery, s.window == 0 ? "off" : std::to_string(s.window).c_str(), s.seed);
  std::fflush(stdout);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::string why;
  Server server;
  if (!server.Start(s, &why)) {
    std::fprintf(stderr, "soak_host: %s\n", why.c_str());
    return 1;
  }
  // Before the module exists, so no thread of its can be reading the
  // environment while it changes.
  setenv("RELAYCOMMS_CA_FILE", server.CaFile().c_str(), 1);

  rctest::ModuleExports module;
  if (!LoadModule(&module, &why)) {
    std::fprintf(stderr, "soak_host: %s\n", why.c_str());
    return 1;
  }
  void* object = nullptr;
  if (!module.query(kObjectKindComms, &object) || object == nullptr) {
    std::fprintf(stderr, "soak_host: the module made no comms object\n");
    return 1;
  }
  auto* comms = static_cast<IRelayObject*>(object);
  Host host(comms, server.Port());
  comms->SetNotify(&host);
  FilterDescriptor filter{};
  filter.bActive = 1;
  filter.nSize = sizeof filter;
  filter.pcNotify = &host;
  filter.bCatchAll = 1;
  comms->SetFilter(0, &filter);

  const std::uint64_t rssStart = ResidentBytes();
  std::uint64_t rssWarm = 0, rssPeak = rssStart, rssPeakAfterWarm = 0;
  const auto start = Clock::now();
  auto lastProgress = start, lastSample = start;
  std::uint64_t nextProgress = s.messages / 10;
  bool stalled = false, serverEnded = false;
  comms->Connect("127.0.0.1", server.Port());

  // Drain as fast as the module delivers: a short sleep only when the queue
  // is empty. Without a window the server sends as fast as this loop takes,
  // and the module's back-pressure holds it back.
  while (!host.done && !g_interrupted) {
    std::uint64_t before = host.events;
    std::uint64_t totalBefore = host.total;
    comms->ProcessFilter(0);
    auto now = Clock::now();
    bool got = host.events != before;
    // Only messages count as progress: a server that has gone away still
    // produces connection events, one refused connect after another.
    if (host.total != totalBefore) lastProgress = now;
    host.MaybeAck(!got, now);
    if (now - lastSample >= std::chrono::milliseconds(250)) {
      lastSample = now;
      std::uint64_t rss = ResidentBytes();
      rssPeak = std::max(rssPeak, rss);
      if (host.total >= s.warmup) {
        if (rssWarm == 0) rssWarm = rss;
        rssPeakAfterWarm = std::max(rssPeakAfterWarm, rss);
      }
      if (host.total >= nextProgress && nextProgress > 0) {
        std::printf("soak: %" PRIu64 " messages, %" PRIu64 " connections, RSS %.1f MB, %.0f s\n", host.total,
                    host.connects, Mb(rss), std::chrono::duration<double>(now - start).count());
        std::fflush(stdout);
        while (nextProgress <= host.total) nextProgress += s.messages / 10;
      }
      if (now - lastProgress > std::chrono::seconds(s.stallSeconds)) {
        stalled = true;
        break;
      }
      if (server.Ended()) {
        serverEnded = true;
        break;
      }
    }
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t rssEnd = ResidentBytes();
  rssPeak = std::max(rssPeak, rssEnd);
  if (rssWarm != 0) rssPeakAfterWarm = std::max(rssPeakAfterWarm, rssEnd);
  // The server prints its last report before it sends the end message.
  bool serverDone = host.done && server.WaitForDone(10);

  comms->SetNotify(nullptr);
  module.kill(kObjectKindComms, comms);
  server.Stop();

  // Every connection the server reports must have delivered exactly what it
  // says it sent, and nothing may have arrived on one it never reported.
  std::map<std::uint64_t, Server::Report> reports = server.Reports();
  std::uint64_t reportedSent = 0, lost = 0, excess = 0;
  std::map<std::string, std::uint64_t> cuts;
  for (const auto& [conn, report] : reports) {
    reportedSent += report.sent;
    ++cuts[report.cut];
    auto it = host.received.find(conn);
    std::uint64_t got = it == host.received.end() ? 0 : it->second;
    if (got < report.sent) {
      lost += report.sent - got;
      host.Fault("connection " + std::to_string(conn) + " (" + report.cut + "): server sent " +
                 std::to_string(report.sent) + ", host received " + std::to_string(got));
    } else if (got > report.sent) {
      excess += got - report.sent;
      host.Fault("connection " + std::to_string(conn) + ": host received " + std::to_string(got) +
                 ", server says it sent " + std::to_string(report.sent));
    }
  }
  for (const auto& [conn, got] : host.received) {
    if (reports.count(conn) == 0) {
      excess += got;
      host.Fault(std::to_string(got) + " messages on connection " + std::to_string(conn) +
                 " that the server never reported");
    }
  }
  std::uint64_t serverCuts = 0;
  std::string cutText;
  for (const auto& [kind, count] : cuts) {
    if (kind != "done") serverCuts += count;
    cutText += (cutText.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
  }

  std::printf("soak: received %" PRIu64 " of %" PRIu64 " messages on %" PRIu64 " connections (%" PRIu64
              " connect failures, %" PRIu64 " disconnects)\n",
              host.total, s.messages, host.connects, host.connectFailures, host.disconnects);
  std::printf("soak: server connections %zu, cuts %" PRIu64 " (%s)\n", reports.size(), serverCuts,
              cutText.c_str());
  std::printf("soak: %" PRIu64 " messages arrived after their connection's disconnect event\n",
              host.afterDisconnect);
  std::printf("soak: lost %" PRIu64 ", extra %" PRIu64 ", out of order %" PRIu64 ", corrupt %" PRIu64
              ", unexpected %" PRIu64 ", past the filter %" PRIu64 "\n",
              lost, excess, host.disorder, host.corrupt, host.unexpected, host.bypassed);
  std::printf("soak: %.1f s, %.0f messages/s\n", seconds, static_cast<double>(host.total) / seconds);
  std::printf("soak: RSS start %.1f MB, after warm-up (%" PRIu64 " messages) %.1f MB, peak %.1f MB, end %.1f MB",
              Mb(rssStart), s.warmup, Mb(rssWarm), Mb(rssPeak), Mb(rssEnd));
  if (kRssMeaningful)
    std::printf("; bound +%.1f MB after warm-up\n", s.rssBoundMb);
  else
    std::printf("; not checked under AddressSanitizer\n");
  std::printf("soak: replay with --seed %" PRIu64 " --messages %" PRIu64 " --cut-every %" PRIu64 "\n", s.seed,
              s.messages, s.cutEvery);

  std::vector<std::string> failures;
  if (g_interrupted) failures.push_back("interrupted");
  if (stalled) failures.push_back("no message arrived for " + std::to_string(s.stallSeconds) + " s");
  if (serverEnded) failures.push_back("relay serve stopped before the end (killed, or it failed: see above)");
  if (!host.done) failures.push_back("the end message never arrived");
  if (host.done && !serverDone) failures.push_back("the server never reported that it was done");
  if (lost || excess || host.disorder || host.corrupt || host.unexpected || host.gaps || host.bypassed)
    failures.push_back("messages were lost, duplicated, reordered, corrupted or went past the filter");
  if (host.done && (reportedSent != s.messages || host.total != s.messages))
    failures.push_back("the server reports " + std::to_string(reportedSent) + " messages sent and the host has " +
                       std::to_string(host.total) + ", not " + std::to_string(s.messages));
  if (kRssMeaningful && rssWarm != 0 &&
      static_cast<double>(rssPeakAfterWarm) - static_cast<double>(rssWarm) > s.rssBoundMb * 1024 * 1024)
    failures.push_back("resident memory grew by " + std::to_string(Mb(rssPeakAfterWarm - rssWarm)) +
                       " MB after warm-up");
  if (kRssMeaningful && rssWarm == 0 && host.done) failures.push_back("no memory sample after warm-up");
  for (const std::string& f : host.faults) std::printf("soak: %s\n", f.c_str());
  for (const std::string& f : failures) std::printf("soak: FAIL: %s\n", f.c_str());
  if (failures.empty()) std::printf("soak: PASS\n");
  std::fflush(stdout);
  return failures.empty() ? 0 : 1;
}
