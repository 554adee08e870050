// relay connect: a host of the module. It loads librelaycomms.so from beside
// the relay executable through its exports, as a game client does, connects
// to a server and prints one line per event.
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
    "relay connect HOST:PORT [--send ID FILE]... [--text ID TEXT]... [--filter ID,ID,...|all] "
    "[--count N] [--timeout SECONDS]";

using relay::kKindComms;
using relay::kKindParser;

// The compact text of a received message: the payload's elements without the
// container the module parses them into.
std::string CompactText(IXMLParser* message) {
  // A null message gives an empty string. The text is copied up to its first NUL, and the buffer
  // goes back to the object that filled it, after a throw as well.
  if (message == nullptr) return "";
  char* buffer = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t length = 0;
  std::string text;
  // The Host callbacks call this, so an exception that got past here would unwind into the module
  // that made the callback.
  try {
    if (message->GetXML(buffer, capacity, length, 0, 0, 0, 0, nullptr) && buffer != nullptr) text = buffer;
  } catch (const char*) {
    text.clear();
  }
  message->FreeMemory(buffer);
  return text;
}

// Receives the module's events and turns them into printed lines and flags that Run waits on.
// Plain and filtered callbacks end in the same three private methods, so Run need not know which
// route is in use. AddRef and Release count nothing: the object lives on Run's stack, and Run must
// detach it with SetNotify(nullptr) before it goes away.
class Host final : public IRelayNotify {
 public:
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override {
    return relaycomms::kResultNotImplemented;
  }
  std::uint32_t RC_STDCALL AddRef() override { return 0; }
  std::uint32_t RC_STDCALL Release() override { return 0; }
  std::int32_t RC_STDCALL OnWebPage(const std::uint8_t*, std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnMessage(std::uint32_t id, IXMLParser* message) override {
    Message(id, message);
    return 0;
  }
  std::int32_t RC_STDCALL OnConnect(std::uint32_t result) override {
    Connect(result);
    return 0;
  }
  std::int32_t RC_STDCALL OnDone(std::uint32_t) override {
    Disconnect();
    return 0;
  }
  std::int32_t RC_STDCALL OnWebProgress(relaycomms::rc_bool, std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnReserved() override { return 0; }
  std::int32_t RC_STDCALL OnFilterMessage(std::uint32_t, std::uint32_t id, IXMLParser* message) override {
    Message(id, message);
    return 0;
  }
  std::int32_t RC_STDCALL OnFilterConnect(std::uint32_t, std::uint32_t result) override {
    Connect(result);
    return 0;
  }
  std::int32_t RC_STDCALL OnFilterDisconnect(std::uint32_t, std::uint32_t) override {
    Disconnect();
    return 0;
  }

  // Guards the fields below and keeps printed lines whole. The flags are only ever set, never
  // cleared, so Run can test them late without missing an event.
  std::mutex lock;
  std::condition_variable changed;
  bool connected = false;
  bool failed = false;
  bool disconnected = false;
  std::uint64_t messages = 0;

 private:
  // The callers hold the lock. Flushing after each line lets a program reading through a pipe see
  // an event as it happens.
  void Print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void Message(std::uint32_t id, IXMLParser* message) {
    // Built before the lock is taken, so a large document does not hold up Run or another
    // callback.
    std::string text = CompactText(message);
    std::lock_guard<std::mutex> g(lock);
    Print("<<" + std::to_string(id) + ">> " + text);
    // Counted after printing and under the same lock, so once Run sees the wanted count, those
    // lines are already out.
    ++messages;
    changed.notify_all();
  }
  void Connect(std::uint32_t result) {
    std::lock_guard<std::mutex> g(lock);
    if (result == 0) {
      Print("connected");
      connected = true;
    } else {
      Print("connect failed");
      failed = true;
    }
    changed.notify_all();
  }
  void Disconnect() {
    std::lock_guard<std::mutex> g(lock);
    Print("disconnected");
    disconnected = true;
    changed.notify_all();
  }
};

// Takes at most 10 characters, the length of 4294967295, so strtoull cannot overflow; the range
// check then refuses 4294967296. Signs are refused because strtoull would accept them and wrap a
// negative number. On failure *out is left as it was.
bool ParseU32(const std::string& s, std::uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (*end != '\0' || v > 0xFFFFFFFFull || s[0] == '-' || s[0] == '+') return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// One --send or --text, kept in command-line order. source is filled only for files, where error
// messages need the path.
struct Outgoing {
  std::uint32_t id;
  bool isText;
  std::string body;  // file contents or text
  std::string source;
};

// Works in stages, so that the cheap failures come first: arguments and files, then the module,
// then the documents, and only then the connection. Returns 0 when everything was sent and the
// wanted messages came, and 1 for a failure at run time.
int Run(const std::vector<std::string>& args) {
  if (args.empty()) return relay::UsageError(kUsage, "missing HOST:PORT");
  const std::string& target = args[0];
  // The last colon separates the port, so a host may contain colons itself: "::1:443" gives host
  // "::1" and port 443.
  std::size_t colon = target.rfind(':');
  std::uint32_t port = 0;
  if (colon == std::string::npos || colon == 0 || !ParseU32(target.substr(colon + 1), &port) || port == 0 ||
      port > 65535)
    return relay::UsageError(kUsage, "expected HOST:PORT, got '" + target + "'");
  std::string host = target.substr(0, colon);
  if (host.size() > 255) return relay::UsageError(kUsage, "host name longer than 255 characters");

  std::vector<Outgoing> outgoing;
  bool useFilter = false;
  bool catchAll = false;
  std::vector<std::uint32_t> filterIds;
  std::uint32_t count = 0;
  std::uint32_t timeoutSeconds = 30;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // True when n more arguments follow the option at i. With four arguments and i at 1, need(2)
    // holds because 3 < 4.
    auto need = [&](std::size_t n) { return i + n < args.size(); };
    if (a == "--send" || a == "--text") {
      if (!need(2)) return relay::UsageError(kUsage, a + " needs ID and " + (a == "--send" ? "FILE" : "TEXT"));
      Outgoing o{};
      if (!ParseU32(args[i + 1], &o.id)) return relay::UsageError(kUsage, "bad message id '" + args[i + 1] + "'");
      o.isText = a == "--text";
      if (o.isText) {
        o.body = args[i + 2];
      } else {
        std::ifstream in(args[i + 2], std::ios::binary);
        if (!in) {
          std::fprintf(stderr, "relay connect: cannot read %s\n", args[i + 2].c_str());
          return 1;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        o.body = ss.str();
        o.source = args[i + 2];
      }
      outgoing.push_back(o);
      i += 2;
    } else if (a == "--filter") {
      if (!need(1)) return relay::UsageError(kUsage, "--filter needs ID,ID,... or all");
      useFilter = true;
      if (args[i + 1] == "all") {
        catchAll = true;
      } else {
        std::stringstream ss(args[i + 1]);
        std::string item;
        // An empty item, as in "1,,2", fails ParseU32, while a trailing comma adds no item. A
        // repeated --filter adds to the same list, so the limit below applies to the total.
        while (std::getline(ss, item, ',')) {
          std::uint32_t id = 0;
          if (!ParseU32(item, &id)) return relay::UsageError(kUsage, "bad filter id '" + item + "'");
          filterIds.push_back(id);
        }
        if (filterIds.empty() || filterIds.size() > static_cast<std::size_t>(kFilterIdCount))
          return relay::UsageError(kUsage, "--filter takes 1 to 20 ids");
      }
      ++i;
    } else if (a == "--count") {
      if (!need(1) || !ParseU32(args[i + 1], &count)) return relay::UsageError(kUsage, "--count needs a number");
      ++i;
    } else if (a == "--timeout") {
      if (!need(1) || !ParseU32(args[i + 1], &timeoutSeconds) || timeoutSeconds == 0)
        return relay::UsageError(kUsage, "--timeout needs a positive number of seconds");
      ++i;
    } else {
      return relay::UsageError(kUsage, "unknown argument '" + a + "'");
    }
  }

  relay::Module module;
  std::string why;
  if (!module.Load(&why)) {
    std::fprintf(stderr, "relay connect: %s\n", why.c_str());
    return 1;
  }
  if (!module.Offers(kKindComms) || !module.Offers(kKindParser)) {
    std::fprintf(stderr, "relay connect: the module does not offer the comms and parser objects\n");
    return 1;
  }

  // Parse the files to send before anything connects, so a bad file fails
  // early and plainly.
  std::vector<IXMLParser*> documents(outgoing.size(), nullptr);
  // Entries for --text stay null and are skipped. Parser objects are given back through the module
  // that made them, not deleted here. Every return from this point on has to call this.
  auto releaseDocuments = [&] {
    for (IXMLParser* d : documents)
      if (d != nullptr) module.kill(kKindParser, d);
  };
  for (std::size_t k = 0; k < outgoing.size(); ++k) {
    if (outgoing[k].isText) continue;
    void* object = nullptr;
    if (!module.query(kKindParser, &object) || object == nullptr) {
      std::fprintf(stderr, "relay connect: the module made no parser object\n");
      releaseDocuments();
      return 1;
    }
    // Stored before Create runs, so a document that fails to parse is released with the others.
    documents[k] = static_cast<IXMLParser*>(object);
    bool parsed = false;
    try {
      parsed = documents[k]->Create(outgoing[k].body.c_str()) != 0;
    } catch (const char* e) {
      std::fprintf(stderr, "relay connect: %s: %s\n", outgoing[k].source.c_str(), e);
    }
    if (!parsed) {
      std::fprintf(stderr, "relay connect: %s is not a well-formed XML document\n", outgoing[k].source.c_str());
      releaseDocuments();
      return 1;
    }
  }

  void* object = nullptr;
  if (!module.query(kKindComms, &object) || object == nullptr) {
    std::fprintf(stderr, "relay connect: the module made no comms object\n");
    releaseDocuments();
    return 1;
  }
  auto* comms = static_cast<IRelayObject*>(object);
  Host hostObject;
  // Set before Connect, so the result of the connection cannot arrive without a receiver.
  comms->SetNotify(&hostObject);

  std::atomic<bool> draining{false};
  std::thread drainer;
  if (useFilter) {
    FilterDescriptor filter{};
    filter.bActive = 1;
    filter.nSize = sizeof(filter);
    filter.pcNotify = &hostObject;
    filter.bCatchAll = catchAll ? 1 : 0;
    // Unused id slots repeat the first id: every slot is compared, and a 0
    // left there would take messages with id 0.
    for (int k = 0; k < kFilterIdCount; ++k)
      filter.dwIds[k] = filterIds.empty() ? 0 : filterIds[k < static_cast<int>(filterIds.size()) ? k : 0];
    // In place before Connect too, so the filter already applies to the first message. With
    // --filter 5,7 the slots hold 5, 7 and then 5 in all the rest.
    comms->SetFilter(0, &filter);
    // Must be true before the thread starts, or its loop could end at once.
    draining = true;
    drainer = std::thread([&] {
      // Each wake drains up to a pump step's worth of entries (200), so the
      // queue is emptied faster than the pump can fill it.
      while (draining) {
        for (int k = 0; k < kQueueSize; ++k) comms->ProcessFilter(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  comms->Connect(host.c_str(), port);

  int rc = 0;
  {
    // One deadline for connecting, sending and receiving together; an event does not extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    std::unique_lock<std::mutex> g(hostObject.lock);
    bool sent = false;
    for (;;) {
      if (hostObject.failed) {
        // The module reports no cause; these are the ones a user can act on.
        std::fprintf(stderr,
                     "relay connect: cannot connect to %s:%u (nothing listening, unreachable, or a certificate "
                     "not trusted: see RELAYCOMMS_CA_FILE)\n",
                     host.c_str(), static_cast<unsigned>(port));
        rc = 1;
        break;
      }
      // sent is set first so the batch goes out once. The lock is released while sending because
      // callbacks take it too, and one that ran during a send would block. An event in that gap
      // finds nobody waiting, so the loop starts over and tests the flags again before it sleeps.
      if (hostObject.connected && !sent) {
        sent = true;
        g.unlock();
        for (std::size_t k = 0; k < outgoing.size(); ++k) {
          if (outgoing[k].isText) {
            comms->SendText(outgoing[k].id, outgoing[k].body.c_str());
          } else {
            comms->SendXML(outgoing[k].id, documents[k], 1);
          }
        }
        g.lock();
        continue;
      }
      // With the default count of 0 this ends the run right after sending. It is tested before the
      // disconnect, so a server that sends the last wanted message and closes at once still counts
      // as success.
      if (hostObject.connected && sent && hostObject.messages >= count) break;
      if (hostObject.disconnected) {
        std::fprintf(stderr, "relay connect: disconnected after %llu of %u messages\n",
                     static_cast<unsigned long long>(hostObject.messages), count);
        rc = 1;
        break;
      }
      // The wait can also wake for an event or for no reason; the loop then tests the flags again.
      // Only a deadline that has really passed ends the run.
      if (hostObject.changed.wait_until(g, deadline) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "relay connect: timed out after %u seconds\n", timeoutSeconds);
        rc = 1;
        break;
      }
    }
  }

  // The order matters: the drainer calls into comms, so it is joined before comms is killed. The
  // notify pointer is cleared first because hostObject is a local of this function, and the
  // documents go after the object they were passed to.
  draining = false;
  if (drainer.joinable()) drainer.join();
  comms->SetNotify(nullptr);
  module.kill(kKindComms, comms);
  releaseDocuments();
  // The module stays loaded: a host unloads it only at exit.
  return rc;
}

const relay::Registration reg{{"connect", kUsage, &Run}};

}  // namespace
