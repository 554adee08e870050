// relay demo: the host side of the end-to-end demo. It loads librelaycomms.so
// through its exports as a game client does and walks through what a client
// does in a session, one line per step: messages over TLS (plain and
// compressed replies), a message filter drained from a host thread, a web
// page whose address carries a substitution token, and a module upgrade.
// The first failing step ends the run with its reason.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "module_loader.h"
#include "relaycomms/relay.h"
#include "relaycomms/xml.h"

namespace {

const char* const kUsage =
    "relay demo --plain HOST:PORT --compressed HOST:PORT --page URL --token TOKEN --value TEXT --expect FILE "
    "--base DIR --section NAME --master URL [--expect-upgrade CODE] [--timeout SECONDS]";

// What the host hears, gathered under one lock so the main thread can wait
// for any of it.
class Host final : public IRelayNotify {
 public:
  // Holds its own copy of the text, so it can be read long after the callback that delivered the
  // message has returned.
  struct Received {
    std::uint32_t id;
    std::string text;
  };

  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override {
    return relaycomms::kResultNotImplemented;
  }
  // Reference counts are not kept: the Host is a plain member of Demo and lives exactly as long as
  // it does, so Release must not delete anything.
  std::uint32_t RC_STDCALL AddRef() override { return 0; }
  std::uint32_t RC_STDCALL Release() override { return 0; }
  std::int32_t RC_STDCALL OnWebPage(const std::uint8_t* data, std::uint32_t length) override {
    std::lock_guard<std::mutex> g(lock);
    // Copies the bytes out during the call. A null pointer is taken as length 0, giving an empty
    // page.
    page.assign(reinterpret_cast<const char*>(data), data ? length : 0);
    // Kept apart from the page text so that an empty page still counts as arrived.
    pageArrived = true;
    changed.notify_all();
    return 0;
  }
  std::int32_t RC_STDCALL OnMessage(std::uint32_t id, IXMLParser* message) override {
    // Only the address of the list is taken here; the list itself is touched inside Add, under the
    // lock.
    Add(&messages, id, message);
    return 0;
  }
  std::int32_t RC_STDCALL OnConnect(std::uint32_t result) override {
    std::lock_guard<std::mutex> g(lock);
    connectResults.push_back(result);
    changed.notify_all();
    return 0;
  }
  // A disconnect, a failed web request and the end of an upgrade all arrive
  // here; the steps run one after another, so each looks only at the codes
  // that came after it started.
  std::int32_t RC_STDCALL OnDone(std::uint32_t code) override {
    std::lock_guard<std::mutex> g(lock);
    doneCodes.push_back(code);
    changed.notify_all();
    return 0;
  }
  std::int32_t RC_STDCALL OnWebProgress(relaycomms::rc_bool, std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnReserved() override { return 0; }
  std::int32_t RC_STDCALL OnFilterMessage(std::uint32_t, std::uint32_t id, IXMLParser* message) override {
    // Filtered messages go to a list of their own, which lets the filter step tell which of the
    // two routes a message took.
    Add(&filtered, id, message);
    return 0;
  }
  std::int32_t RC_STDCALL OnFilterConnect(std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnFilterDisconnect(std::uint32_t, std::uint32_t) override { return 0; }

  // Waits until done() holds (called under the lock) or the time-out passes.
  template <class Done>
  bool WaitFor(Done done, int seconds) {
    // The predicate runs with this non-recursive mutex held, so it must read the fields directly;
    // calling Count inside it would lock the same mutex twice. The result is the predicate's last
    // value, so a condition met just at the time-out still counts.
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(seconds), [&] { return done(); });
  }

  std::mutex lock;
  std::condition_variable changed;
  // This list and the three after it only grow. A step notes the size before it acts, and the
  // element at that index is then the first one to arrive since: with 1 result before, the new one
  // is connectResults[1].
  std::vector<std::uint32_t> connectResults;
  std::vector<std::uint32_t> doneCodes;
  std::vector<Received> messages;
  std::vector<Received> filtered;
  bool pageArrived = false;
  std::string page;

 private:
  // The message as the module parsed it: the payload under its root X.
  void Add(std::vector<Received>* into, std::uint32_t id, IXMLParser* message) {
    // The text is extracted before the lock is taken, so parsing never holds up the waiting main
    // thread. A null message, a refused GetXML or a thrown string leaves it empty, yet an entry is
    // still added, so waits that count messages make progress and the step then fails on the
    // content.
    std::string text;
    if (message != nullptr) {
      char* buffer = nullptr;
      std::uint32_t capacity = 0, length = 0;
      try {
        if (message->GetXML(buffer, capacity, length, 0, 0, 1, 0, nullptr) && buffer != nullptr) text = buffer;
      } catch (const char*) {
        text.clear();
      }
      // Reached after a failed or throwing GetXML too, because the catch falls through to here.
      // The buffer came from the parser, so it goes back through the parser and not through delete
      // or free.
      message->FreeMemory(buffer);
    }
    std::lock_guard<std::mutex> g(lock);
    into->push_back({id, text});
    changed.notify_all();
  }
};

// Port 0 and empty strings mean "not given", which Run relies on to find missing options. The
// other two have working defaults: upgrade code 1, printed as "files pending", and 20 seconds per
// wait.
struct Options {
  std::string plainHost, compressedHost;
  std::uint32_t plainPort = 0, compressedPort = 0;
  std::string page, token, value, expect, base, section, master;
  std::uint32_t expectUpgrade = 1;
  int timeout = 20;
};

// Accepts 0 to 4294967295. The length limit of 10 fits that largest value, and the range check
// then stops ten-digit numbers such as 4294967296. A leading sign is refused because strtoull
// would accept it and wrap a negative number. Trailing characters, as in "12ab", leave end short
// of the terminator and fail. The output is written only on success.
bool ParseU32(const std::string& s, std::uint32_t* out) {
  if (s.empty() || s.size() > 10 || s[0] == '-' || s[0] == '+') return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (*end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// Splits at the last colon: "localhost:8443" gives host "localhost" and port 8443. The host must
// have 1 to 255 characters. Port 0 is refused, which keeps 0 free to mean "not given". On failure
// the host is untouched, but the port may already hold a rejected number, so callers must drop
// both.
bool ParseTarget(const std::string& s, std::string* host, std::uint32_t* port) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon > 255) return false;
  if (!ParseU32(s.substr(colon + 1), port) || *port == 0 || *port > 65535) return false;
  *host = s.substr(0, colon);
  return true;
}

class Demo {
 public:
  Demo(const Options& o) : o_(o) {}

  // Sets up the module and the comms object, runs the steps, then tears down in the same order
  // whether they passed or failed. The result is the exit code: 0, or 1 after the first failure.
  int Run() {
    relay::Module module;
    std::string why;
    if (!module.Load(&why)) return Fail("load", why);
    if (!module.Offers(relay::kKindComms) || !module.Offers(relay::kKindParser))
      return Fail("load", "the module does not offer the comms and parser objects");
    // Points at a local of this method, so the steps may use it only while Run is active.
    module_ = &module;
    Ok("load", "loaded " + module.path + " through its exports; it offers " + std::to_string(module.KindCount()) +
                   " object kinds");

    void* object = nullptr;
    if (!module.query(relay::kKindComms, &object) || object == nullptr)
      return Fail("load", "QueryTOVInterface made no comms object");
    comms_ = static_cast<IRelayObject*>(object);
    comms_->SetNotify(&host_);

    int rc = Steps();
    // The order matters: the drainer thread calls into the comms object, so it is joined first;
    // then the host is detached, and only then is the object destroyed.
    StopDrainer();
    comms_->SetNotify(nullptr);
    module.kill(relay::kKindComms, comms_);
    if (rc == 0) Ok("kill", "KillInterface stopped the comms thread and destroyed the object");
    return rc;
  }

 private:
  // The order carries state: the filter step sends over the connection opened for the compressed
  // exchange, the substitution step prepares the mapping that the web page's address needs, and
  // the upgrade comes after the disconnect has had time to report its own OnDone.
  int Steps() {
    if (!Connect("connect-plain", o_.plainHost, o_.plainPort)) return 1;
    // Exchange uses two consecutive ids, so 11 covers 11 and 12, and 13 below covers 13 and 14. No
    // echo can be taken for one of the other exchange.
    if (!Exchange("echo-plain", 11)) return 1;
    if (!Connect("connect-compressed", o_.compressedHost, o_.compressedPort)) return 1;
    if (!Exchange("echo-compressed", 13)) return 1;
    if (!Filter()) return 1;
    if (!Disconnect()) return 1;
    if (!Substitute()) return 1;
    if (!WebPage()) return 1;
    if (!Upgrade()) return 1;
    return 0;
  }

  bool Connect(const char* step, const std::string& host, std::uint32_t port) {
    // Counted before the call, since OnConnect may arrive before Connect returns and would
    // otherwise be missed.
    std::size_t before = Count(host_.connectResults);
    comms_->Connect(host.c_str(), port);
    std::uint32_t result = 0;
    if (!host_.WaitFor([&] { return host_.connectResults.size() > before; }, o_.timeout))
      return Bad(step, "no OnConnect within " + std::to_string(o_.timeout) + " s");
    {
      std::lock_guard<std::mutex> g(host_.lock);
      result = host_.connectResults[before];
    }
    if (result != 0)
      return Bad(step, "OnConnect(" + std::to_string(result) + "): the TLS connection to " + host + ":" +
                           std::to_string(port) + " failed (is RELAYCOMMS_CA_FILE set to the server's CA?)");
    return Ok(step, "OnConnect(0): TLS connection to " + host + ":" + std::to_string(port) + " stands");
  }

  // Sends a text and an XML document with ids `id` and `id + 1`; the server
  // echoes each with its id.
  bool Exchange(const char* step, std::uint32_t id) {
    std::size_t before = Count(host_.messages);
    // SendText sends the text as it is; the server echoes it and the module
    // parses the echo like any payload.
    const std::string text = "<chat>hello from the demo host</chat>";
    comms_->SendText(id, text.c_str());
    void* object = nullptr;
    if (!module_->query(relay::kKindParser, &object) || object == nullptr)
      return Bad(step, "QueryTOVInterface made no parser object");
    // The parser object belongs to this method from here on and is given back by the single kill
    // below, which also runs when Create throws or refuses the text.
    auto* doc = static_cast<IXMLParser*>(object);
    bool made = false;
    try {
      made = doc->Create("<score player=\"ann\"><points>1200</points></score>") != 0;
    } catch (const char*) {
    }
    if (made) comms_->SendXML(id + 1, doc, 1);
    module_->kill(relay::kKindParser, doc);
    if (!made) return Bad(step, "the parser refused the sample document");

    // Waits for two more messages than there were at the start, then copies them out so that
    // comparing and printing happen without the lock. The checks rely on arrival order: the text's
    // echo first, the document's second.
    if (!host_.WaitFor([&] { return host_.messages.size() >= before + 2; }, o_.timeout))
      return Bad(step, "fewer than 2 echoes within " + std::to_string(o_.timeout) + " s");
    std::vector<Host::Received> got;
    {
      std::lock_guard<std::mutex> g(host_.lock);
      got.assign(host_.messages.begin() + static_cast<std::ptrdiff_t>(before), host_.messages.end());
    }
    // Searches for the text instead of comparing for equality, because what OnMessage recorded has
    // the payload wrapped in a root element.
    if (got[0].id != id || got[0].text.find(text) == std::string::npos)
      return Bad(step, "first echo was <<" + std::to_string(got[0].id) + ">> " + got[0].text);
    if (got[1].id != id + 1 || got[1].text.find("<points>1200</points>") == std::string::npos)
      return Bad(step, "second echo was <<" + std::to_string(got[1].id) + ">> " + got[1].text);
    return Ok(step, "sent a text and an XML document; OnMessage got <<" + std::to_string(got[0].id) + ">> " +
                        got[0].text + " and <<" + std::to_string(got[1].id) + ">> " + got[1].text);
  }

  bool Filter() {
    const char* step = "filter";
    constexpr std::uint32_t kId = 21;
    constexpr int kCount = 5;
    FilterDescriptor filter{};
    filter.bActive = 1;
    filter.nSize = sizeof(filter);
    // The same Host serves both routes: filtered messages reach OnFilterMessage, others OnMessage,
    // and each has its own list to check.
    filter.pcNotify = &host_;
    // Every slot is compared: unused ones repeat the id.
    for (std::uint32_t& slot : filter.dwIds) slot = kId;
    std::size_t before = Count(host_.filtered);
    std::size_t callbacksBefore = Count(host_.messages);
    comms_->SetFilter(0, &filter);
    // Must be set before the thread starts, or its loop could end at once.
    draining_ = true;
    drainer_ = std::thread([this] {
      while (draining_) {
        // Each pass makes kQueueSize calls, enough for a full queue, then sleeps 2 ms so that an
        // empty queue does not keep a processor busy.
        for (int k = 0; k < kQueueSize; ++k) comms_->ProcessFilter(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // The bodies run from <n>0</n> to <n>4</n>, so the check below can prove the order as well as
    // the count.
    for (int i = 0; i < kCount; ++i) comms_->SendText(kId, ("<n>" + std::to_string(i) + "</n>").c_str());
    bool all = host_.WaitFor([&] { return host_.filtered.size() >= before + kCount; }, o_.timeout);
    // Joined before the lock is taken below: the drainer needs that lock in OnFilterMessage, so
    // holding it while joining could deadlock. The filter is cleared only once nobody calls
    // ProcessFilter any more, and this happens on a time-out too.
    StopDrainer();
    comms_->ClearFilter(0);
    if (!all) return Bad(step, "ProcessFilter delivered fewer than 5 messages");
    std::lock_guard<std::mutex> g(host_.lock);
    for (int i = 0; i < kCount; ++i) {
      const Host::Received& r = host_.filtered[before + static_cast<std::size_t>(i)];
      if (r.id != kId || r.text.find("<n>" + std::to_string(i) + "</n>") == std::string::npos)
        return Bad(step, "message " + std::to_string(i) + " came as <<" + std::to_string(r.id) + ">> " + r.text);
    }
    // Compares with the count taken before the filter was set; one extra entry means a message
    // took both routes.
    if (host_.messages.size() != callbacksBefore) return Bad(step, "a filtered message also reached OnMessage");
    return Ok(step,
              "5 messages with id 21 drained in order by ProcessFilter on a host thread, none through OnMessage");
  }

  bool Disconnect() {
    const char* step = "disconnect";
    std::size_t before = Count(host_.doneCodes);
    comms_->Disconnect();
    // The state changes without a callback of its own, so it is polled.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o_.timeout);
    while (comms_->GetState() != kStateIdle && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (comms_->GetState() != kStateIdle) return Bad(step, "the connection did not close");
    // The disconnect's OnDone(1) comes on a pump step; let it pass so that
    // the upgrade's OnDone is not mistaken for it.
    if (!host_.WaitFor([&] { return host_.doneCodes.size() > before; }, 2))
      return Ok(step, "Disconnect: the comms object is idle again");
    std::uint32_t code = 0;
    {
      std::lock_guard<std::mutex> g(host_.lock);
      code = host_.doneCodes[before];
    }
    return Ok(step, "Disconnect: OnDone(" + std::to_string(code) + "), the comms object is idle again");
  }

  bool Substitute() {
    const char* step = "substitution";
    IXMLParser* doc = comms_->GetParser();
    if (doc == nullptr) return Bad(step, "GetParser gave no document");
    if (doc->SetText("demo/page", o_.value.c_str(), 0) == nullptr)
      return Bad(step, "the comms object's document refused demo/page");
    comms_->AddSubstitution(o_.token.c_str(), "demo/page");
    // Filled with zeros because memcpy brings no terminator. The size check below refuses an
    // address that would leave no zero byte after it, and the full buffer gives the replacement
    // room to grow in place.
    std::vector<char> buffer(kSubstitutionBufferSize, '\0');
    if (o_.page.size() >= buffer.size()) return Bad(step, "the page address is too long");
    std::memcpy(buffer.data(), o_.page.c_str(), o_.page.size());
    comms_->ApplySubstitutions(buffer.data());
    resolved_ = buffer.data();
    if (resolved_.find(o_.token) != std::string::npos || resolved_.find(o_.value) == std::string::npos)
      return Bad(step, "'" + o_.page + "' became '" + resolved_ + "'");
    return Ok(step, "demo/page = " + o_.value + " in the document; " + o_.token + " maps to it: " + o_.page +
                        " -> " + resolved_);
  }

  bool WebPage() {
    const char* step = "web-page";
    // Read before the request, so an unreadable file fails the step without any transfer; binary
    // mode keeps the bytes exact for the comparison.
    std::ifstream in(o_.expect, std::ios::binary);
    if (!in) return Bad(step, "cannot read " + o_.expect);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string expected = ss.str();
    std::size_t doneBefore = Count(host_.doneCodes);
    // The address is passed with its token still in it, not as resolved_, so the fetch exercises
    // the module's own replacement. resolved_ appears only in the success line.
    if (!comms_->GetWebPage(o_.page.c_str(), nullptr, nullptr, 0, 1))
      return Bad(step, "GetWebPage refused " + o_.page);
    // Either outcome ends the wait, so a failed request is reported with its code at once and not
    // after the full time-out.
    if (!host_.WaitFor([&] { return host_.pageArrived || host_.doneCodes.size() > doneBefore; }, o_.timeout))
      return Bad(step, "no OnWebPage within " + std::to_string(o_.timeout) + " s");
    std::lock_guard<std::mutex> g(host_.lock);
    if (!host_.pageArrived)
      return Bad(step, "the request failed with OnDone(" + std::to_string(host_.doneCodes[doneBefore]) + ")");
    if (host_.page != expected)
      return Bad(step,
                 "OnWebPage got " + std::to_string(host_.page.size()) + " bytes that differ from " + o_.expect);
    // Without a newline, find gives npos and substr takes the whole page.
    std::string first = host_.page.substr(0, host_.page.find('\n'));
    return Ok(step, "GetWebPage(" + o_.page + ") fetched " + resolved_ + ": OnWebPage got " +
                        std::to_string(host_.page.size()) + " bytes (\"" + first + "\")");
  }

  bool Upgrade() {
    const char* step = "upgrade";
    std::string base = o_.base;
    // Hands the module a backslash path: "/srv/game" becomes "\srv\game".
    for (char& c : base)
      if (c == '/') c = '\\';
    std::size_t before = Count(host_.doneCodes);
    if (!comms_->StartUpgrade(base.c_str(), o_.section.c_str(), o_.master.c_str()))
      return Bad(step, "StartUpgrade refused to start");
    // An upgrade gets three times the usual limit, 60 seconds by default.
    if (!host_.WaitFor([&] { return host_.doneCodes.size() > before; }, o_.timeout * 3))
      return Bad(step, "no OnDone within " + std::to_string(o_.timeout * 3) + " s (progress " +
                           std::to_string(comms_->GetProgress()) + "%)");
    std::uint32_t code = 0;
    {
      std::lock_guard<std::mutex> g(host_.lock);
      code = host_.doneCodes[before];
    }
    static const char* const kMeaning[] = {"up to date", "files pending", "?", "a transfer failed"};
    // The bound keeps an unlisted code from reading past the four entries.
    std::string meaning = code < 4 ? kMeaning[code] : "unknown";
    // Success means the expected code, not a particular one: with --expect-upgrade 3 the step
    // passes when a transfer fails.
    if (code != o_.expectUpgrade)
      return Bad(step, "OnDone(" + std::to_string(code) + "): " + meaning + ", expected " +
                           std::to_string(o_.expectUpgrade));
    return Ok(step, "StartUpgrade(" + o_.section + ", " + o_.master + ") ended with OnDone(" +
                        std::to_string(code) + "): " + meaning);
  }

  template <class T>
  std::size_t Count(const std::vector<T>& v) {
    // Takes the lock itself, so it must not be called by code that already holds it.
    std::lock_guard<std::mutex> g(host_.lock);
    return v.size();
  }

  void StopDrainer() {
    // Cleared before the join, which would otherwise never return. The joinable test makes a
    // second call harmless: Run calls this again after the filter step has already done so.
    draining_ = false;
    if (drainer_.joinable()) drainer_.join();
  }

  // Returns true, as Bad returns false, so a step can report and return in one statement.
  bool Ok(const char* step, const std::string& detail) {
    std::printf("[ok] %s  %s\n", step, detail.c_str());
    // Flushed per line so that finished steps are visible even if a later one hangs or crashes.
    std::fflush(stdout);
    return true;
  }
  bool Bad(const char* step, const std::string& why) {
    Fail(step, why);
    return false;
  }
  int Fail(const char* step, const std::string& why) {
    std::printf("[failed] %s  %s\n", step, why.c_str());
    std::fflush(stdout);
    return 1;
  }

  // A reference, so the options must outlive the Demo; the local in the free Run function does.
  const Options& o_;
  relay::Module* module_ = nullptr;
  IRelayObject* comms_ = nullptr;
  Host host_;
  // Atomic because the main thread clears it while the drainer reads it without a lock.
  std::atomic<bool> draining_{false};
  // Must be joined before the Demo is destroyed, since destroying a joinable std::thread ends the
  // program.
  std::thread drainer_;
  std::string resolved_;
};

int Run(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Checked before the name is, because every option takes a value; an unknown name in last
    // place is therefore reported as lacking one. A repeated option keeps its last value.
    if (i + 1 >= args.size()) return relay::UsageError(kUsage, a + " needs a value");
    const std::string& v = args[++i];
    std::uint32_t n = 0;
    if (a == "--plain") {
      if (!ParseTarget(v, &o.plainHost, &o.plainPort))
        return relay::UsageError(kUsage, "expected HOST:PORT, got '" + v + "'");
    } else if (a == "--compressed") {
      if (!ParseTarget(v, &o.compressedHost, &o.compressedPort))
        return relay::UsageError(kUsage, "expected HOST:PORT, got '" + v + "'");
    } else if (a == "--page") {
      o.page = v;
    } else if (a == "--token") {
      o.token = v;
    } else if (a == "--value") {
      o.value = v;
    } else if (a == "--expect") {
      o.expect = v;
    } else if (a == "--base") {
      o.base = v;
    } else if (a == "--section") {
      o.section = v;
    } else if (a == "--master") {
      o.master = v;
    } else if (a == "--expect-upgrade") {
      if (!ParseU32(v, &o.expectUpgrade)) return relay::UsageError(kUsage, "--expect-upgrade needs a number");
    } else if (a == "--timeout") {
      if (!ParseU32(v, &n) || n == 0 || n > 3600)
        return relay::UsageError(kUsage, "--timeout needs 1 to 3600 seconds");
      o.timeout = static_cast<int>(n);
    } else {
      return relay::UsageError(kUsage, "unknown argument '" + a + "'");
    }
  }
  // An option given an explicitly empty value counts as missing too.
  if (o.plainPort == 0 || o.compressedPort == 0 || o.page.empty() || o.token.empty() || o.value.empty() ||
      o.expect.empty() || o.base.empty() || o.section.empty() || o.master.empty())
    return relay::UsageError(kUsage, "every option but --expect-upgrade and --timeout is required");
  if (o.token.size() > 255) return relay::UsageError(kUsage, "the token is longer than 255 characters");
  // Without the token in the address the substitution step would have nothing to replace, so this
  // is caught before the module is loaded.
  if (o.page.find(o.token) == std::string::npos)
    return relay::UsageError(kUsage, "the page address does not contain the token");
  return Demo(o).Run();
}

const relay::Registration reg{{"demo", kUsage, &Run}};

}  // namespace
