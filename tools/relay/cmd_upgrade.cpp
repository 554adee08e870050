// relay upgrade: a host of the module that brings a client folder up to
// date. It loads librelaycomms.so from beside the relay executable, makes a
// comms object through the exports, starts StartUpgrade (one location) or
// StartUpgradeEx (global and operator locations), shows the progress, says
// what changed and exits with the code the upgrade reported: 0 done, 1 files
// pending (run `relay finish-pending` once the host is gone), 3 the upgrade
// failed (the reason, from the module's log, on standard error).
//
// --check runs the same steps in this process, on the module's own upgrade
// code in dry-run mode: it reads the master and index files and says what a
// run would install, writing nothing and fetching no package.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <filesystem>

#include "base/controller_access.h"
#include "base/log.h"
#include "command.h"
#include "module_loader.h"
#include "platform/module_loading.h"
#include "progress.h"
#include "relaycomms/controller.h"
#include "relaycomms/relay.h"
#include "relaycomms/upgrade.h"
#include "settings_store.h"
#include "upgrade/CUpgrade.h"
#include "upgrade/file_ops.h"
#include "web/CWebGetFile.h"

namespace {

const char kUsage[] =
    "relay upgrade --base DIR --section NAME --master URL [--global-section NAME --global-master URL "
    "--global-folder NAME [--module NAME]...] [--check] [--timeout SECONDS]";

// Lines of the module's log that say why a run failed, gathered through the
// controller's log hook (the module logs through the controller it loads).
class FailureLines {
 public:
  void Add(const char* text) {
    if (std::strncmp(text, "Upgrade failed: ", 16) != 0 &&
        std::strncmp(text, "Package checksum mismatch", 25) != 0)
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

FailureLines g_failures;

void OnLogText(std::uint32_t, const char* text, void*) {
  if (text) g_failures.Add(text);
}

// The controller that the module will load, found the way the module finds
// it: beside relay, else beside the module library relay loaded. Kept loaded
// for the life of the process so that the hook stays in place.
bool g_bControllerFound = false;

void HookControllerLog(void* moduleLibrary) {
  HMODULE lib = nullptr;
  LoadScreenControllerFor(static_cast<HMODULE>(moduleLibrary), &lib);
  if (!lib) return;
  // Through void*: Windows hands back a generic function pointer.
  auto set = reinterpret_cast<SetControllerLogCallbackFn>(
      reinterpret_cast<void*>(GetProcAddress(lib, "SetControllerLogCallback")));
  if (set) set(&OnLogText, nullptr);
  g_bControllerFound = true;
}

// A settings file as the module's store reads it: enough to tell what a run
// changed. Names compare without case, as the store does; each entry keeps
// the key's spelling and its value.
using Ini = std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>>;

std::string Folded(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Ini ReadIni(const std::string& path) {
  Ini ini;
  CSettingsStore store;
  if (!store.Load(path.c_str())) return ini;
  for (const std::string& section : store.GetSectionNames())
    for (auto& [key, value] : store.GetSectionKeys(section.c_str()))
      ini[Folded(section)][Folded(key)] = {key, value};
  return ini;
}

// "client.dll 2 -> 3" for every module whose recorded version changed. A
// module recorded as 1 without an earlier record was only found on disk:
// clients count a file they have as version 1, and nothing was installed.
std::vector<std::string> Changes(const Ini& before, const Ini& after) {
  std::vector<std::string> out;
  for (const auto& [section, keys] : after) {
    if (section == Folded(kGlobalControlledSection)) continue;
    for (const auto& [key, entry] : keys) {
      if (key == ".ver") continue;
      std::string old;
      auto s = before.find(section);
      if (s != before.end()) {
        auto k = s->second.find(key);
        if (k != s->second.end()) old = k->second.second;
      }
      if (old == entry.second || (old.empty() && entry.second == "1")) continue;
      out.push_back(entry.first + " " + (old.empty() ? "none" : old) + " -> " + entry.second);
    }
  }
  return out;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& i : items) s += (s.empty() ? "" : ", ") + i;
  return s;
}

std::string Modules(std::size_t n) { return std::to_string(n) + (n == 1 ? " module" : " modules"); }

// The dry run's host: the module's web transfer in this process, driving
// the module's upgrade code with nothing saved and no package fetched.
class CheckRig final : public CWebGetFile, public IUpgradeHost {
 public:
  CheckRig() : upgrade(this) {
    upgrade.m_bDryRun = true;
    m_bNoRetry = 1;
  }
  ~CheckRig() override { EndTransfer(); }
  bool StartWebTransfer(const char* address, const char* localFile) override {
    return GetFile(address, localFile, nullptr, 0);
  }
  void RaiseProgress() override {}
  void ReportDone(std::uint32_t code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    code_ = static_cast<int>(code);
    cv_.notify_all();
  }
  std::uint32_t ReceivedBytes() override { return 0; }
  std::string TransferFailure() override {
    RelayWebFailure failure{};
    return LastFailure(&failure) ? std::string(failure.text) : std::string();
  }
  void OnComplete() override {
    if (upgrade.OnComplete(m_pData, m_nDataLen) == CUpgrade::Completion::kForHost) ReportDone(3);
  }
  void OnFailed(DWORD code) override { ReportDone(upgrade.OnFailed() ? 3 : code); }
  int Wait(int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return code_ >= 0; })) return -1;
    return code_;
  }

  CUpgrade upgrade;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int code_ = -1;
};

class CheckLog final : public ILogSink {
 public:
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override { return 0; }
  std::uint32_t RC_STDCALL AddRef() override { return 0; }
  std::uint32_t RC_STDCALL Release() override { return 0; }
  std::int32_t RC_STDCALL WriteText(std::uint32_t, const char* text) override {
    if (text) g_failures.Add(text);
    return 0;
  }
  std::int32_t RC_STDCALL WriteXml(std::uint32_t, IXMLParser*) override { return 0; }
};

void PrintFailure() {
  std::vector<std::string> why = g_failures.Take();
  if (why.empty() && !g_bControllerFound)
    std::fprintf(stderr,
                 "relay upgrade: the upgrade failed: the host controller control/IScreenController.%s "
                 "is not beside relay, so the module has no settings store and no log\n",
#ifdef _WIN32
                 "dll");
#else
                 "so");
#endif
  else if (why.empty())
    std::fprintf(stderr, "relay upgrade: the upgrade failed (the module logged no reason)\n");
  // One line, as every failing command writes: the reasons in the order
  // the module logged them.
  std::string text;
  for (std::string line : why) {
    if (line.rfind("Upgrade failed: ", 0) == 0) line.erase(0, 16);
    text += (text.empty() ? "" : "; ") + line;
  }
  if (!text.empty()) std::fprintf(stderr, "relay upgrade: %s\n", text.c_str());
}

// The package in transfer: the cabinet under DIR/upgrades/ written last.
std::string NewestPackage(const std::string& base) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path folder = fs::path(base) / "upgrades";
  fs::path newest;
  fs::file_time_type when{};
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".cab" || !it->is_regular_file(ec)) continue;
    auto t = it->last_write_time(ec);
    if (!ec && (newest.empty() || t > when)) {
      newest = it->path();
      when = t;
    }
  }
  if (newest.empty()) return "package";
  return fs::relative(newest, folder, ec).replace_extension().generic_string();
}

class Host final : public IRelayNotify {
 public:
  Host(bool bar, std::string base) : progress_(bar), base_(std::move(base)) {}
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override {
    return relaycomms::kResultNotImplemented;
  }
  std::uint32_t RC_STDCALL AddRef() override { return 0; }
  std::uint32_t RC_STDCALL Release() override { return 0; }
  std::int32_t RC_STDCALL OnWebPage(const std::uint8_t*, std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnMessage(std::uint32_t, IXMLParser*) override { return 0; }
  std::int32_t RC_STDCALL OnConnect(std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnDone(std::uint32_t code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    code_ = static_cast<int>(code);
    cv_.notify_all();
    return 0;
  }
  std::int32_t RC_STDCALL OnWebProgress(relaycomms::rc_bool isPackage, std::uint32_t received,
                                        std::uint32_t expected) override {
    std::string label = "version files";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_) return 0;  // the line is closed; nothing more is drawn
      if (isPackage) {
        // Looked up again at most five times a second: progress comes often.
        auto now = std::chrono::steady_clock::now();
        if (package_.empty() || package_ == "package" || received < lastReceived_ ||
            now - lastScan_ > std::chrono::milliseconds(200)) {
          package_ = NewestPackage(base_);
          lastScan_ = now;
        }
        lastReceived_ = received;
        label = package_;
      }
    }
    progress_.Update(received, expected, label);
    return 0;
  }
  std::int32_t RC_STDCALL OnReserved() override { return 0; }
  std::int32_t RC_STDCALL OnFilterMessage(std::uint32_t, std::uint32_t, IXMLParser*) override { return 0; }
  std::int32_t RC_STDCALL OnFilterConnect(std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t RC_STDCALL OnFilterDisconnect(std::uint32_t, std::uint32_t) override { return 0; }

  // Waits for OnDone; -1 on time-out.
  int Wait(int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::unique_lock<std::mutex> lock(mutex_);
    while (code_ < 0)
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && code_ < 0) break;
    int code = code_;
    ended_ = true;
    lock.unlock();
    progress_.End();
    return code;
  }

 private:
  relay::Progress progress_;
  const std::string base_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int code_ = -1;
  bool ended_ = false;
  std::string package_;
  std::uint32_t lastReceived_ = 0;
  std::chrono::steady_clock::time_point lastScan_{};
};

int Run(const std::vector<std::string>& args) {
  std::string base, section, master, globalSection, globalMaster, globalFolder;
  std::vector<std::string> modules;
  int timeout = 600;
  bool check = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= args.size()) return false;
      *into = args[++i];
      return true;
    };
    std::string m, t;
    if (a == "--check") {
      check = true;
      continue;
    }
    if (a == "--base"             ? !value(&base)
        : a == "--section"        ? !value(&section)
        : a == "--master"         ? !value(&master)
        : a == "--global-section" ? !value(&globalSection)
        : a == "--global-master"  ? !value(&globalMaster)
        : a == "--global-folder"  ? !value(&globalFolder)
        : a == "--module"         ? !(value(&m) && (modules.push_back(m), true))
        : a == "--timeout"        ? !(value(&t) && (timeout = std::atoi(t.c_str())) > 0)
                                  : true)
      return relay::UsageError(kUsage, "bad argument " + a);
  }
  if (base.empty() || section.empty() || master.empty())
    return relay::UsageError(kUsage, "--base, --section and --master are required");
  bool ex = !globalSection.empty() || !globalMaster.empty() || !globalFolder.empty() || !modules.empty();
  if (ex && (globalSection.empty() || globalMaster.empty() || globalFolder.empty()))
    return relay::UsageError(kUsage,
                             "a global location needs --global-section, --global-master and --global-folder");
  for (const std::string& m : modules)
    if (m.size() > 255) return relay::UsageError(kUsage, "a module name is longer than 255 characters");
  // A mistyped folder would otherwise only show as a failed transfer.
  std::error_code folderError;
  if (!std::filesystem::is_directory(base, folderError))
    return relay::UsageError(kUsage, base + " is not a folder");
  // The module records full paths (needmove.) that a later
  // `relay finish-pending` run from another folder must still match.
  {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(base, ec);
    if (!ec) base = absolute.lexically_normal().string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
  }
  const std::string posixBase = base;
  for (char& c : base)
    if (c == '/') c = '\\';
  // Checked here, by making a file (permissions alone do not tell, for
  // root or on a read-only mount): the module would otherwise first notice
  // when a package has nowhere to go, and that is no transfer failure.
  if (!check && !CanCreateFileIn(base.c_str())) {
    std::fprintf(stderr, "relay upgrade: cannot write to %s: %s\n", posixBase.c_str(), std::strerror(errno));
    return 5;
  }

  std::vector<ModuleListEntry> list(modules.size());
  for (std::size_t i = 0; i < modules.size(); ++i) {
    std::snprintf(list[i].name, sizeof list[i].name, "%s", modules[i].c_str());
    for (char& c : list[i].name)
      if (c == '/') c = '\\';
    list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
  }
  const Ini before = ReadIni(posixBase + "/mupinfo.");

  if (check) {
    // The steps record what they find in a scratch copy of mupinfo., so
    // that each sees what the one before would have recorded.
    std::string scratch = (std::filesystem::temp_directory_path() / "relay-check-XXXXXX").string();
    int fd = ::mkstemp(scratch.data());
    if (fd < 0) {
      std::fprintf(stderr, "relay upgrade: cannot make a scratch file: %s\n", std::strerror(errno));
      return 1;
    }
    ::close(fd);
    struct ScratchGone {
      std::string path;
      ~ScratchGone() { ::unlink(path.c_str()); }
    } gone{scratch};
    std::error_code ec;
    if (std::filesystem::exists(posixBase + "/mupinfo.", ec) &&
        !std::filesystem::copy_file(posixBase + "/mupinfo.", scratch,
                                    std::filesystem::copy_options::overwrite_existing, ec)) {
      std::fprintf(stderr, "relay upgrade: cannot read %s/mupinfo.: %s\n", posixBase.c_str(),
                   ec.message().c_str());
      return 1;
    }
    std::replace(scratch.begin(), scratch.end(), '/', '\\');
    CheckLog sink;
    SetLogSink(&sink);
    int code;
    std::vector<CUpgrade::Planned> planned;
    {
      CheckRig rig;
      rig.upgrade.m_sLocalInfoFile = scratch;
      if (ex)
        rig.upgrade.StartUpgradeEx(base.c_str(), section.c_str(), master.c_str(), globalSection.c_str(),
                                   globalMaster.c_str(), list.empty() ? nullptr : &list[0], globalFolder.c_str());
      else
        rig.upgrade.StartUpgrade(base.c_str(), section.c_str(), master.c_str());
      code = rig.Wait(timeout);
      if (code == 0) planned = rig.upgrade.m_vPlanned;
      if (code < 0) rig.StopDownload();
    }
    SetLogSink(nullptr);
    if (code == 0) {
      if (planned.empty()) {
        std::printf("up to date: nothing would change\n");
        return 0;
      }
      std::vector<std::string> items;
      for (const CUpgrade::Planned& p : planned) {
        std::string old;
        auto sec = before.find(Folded(p.section));
        if (sec != before.end()) {
          auto k = sec->second.find(Folded(p.localName));
          if (k != sec->second.end()) old = k->second.second;
        }
        items.push_back(p.localName + " " + (old.empty() ? "none" : old) + " -> " + std::to_string(p.version));
      }
      std::printf("would update %s: %s\n", Modules(items.size()).c_str(), Joined(items).c_str());
      return 0;
    }
    if (code < 0) {
      std::fprintf(stderr, "relay upgrade: no result within %d seconds\n", timeout);
      return 4;
    }
    PrintFailure();
    return 3;
  }

  relay::Module module;
  std::string why;
  if (!module.Load(&why)) {
    std::fprintf(stderr, "relay upgrade: %s\n", why.c_str());
    return 1;
  }
  HookControllerLog(module.handle);
  auto query = module.query;
  auto kill = module.kill;
  void* object = nullptr;
  if (!query(relay::kKindComms, &object) || !object) {
    std::fprintf(stderr, "relay upgrade: the module made no comms object\n");
    return 1;
  }
  auto* comms = static_cast<IRelayObject*>(object);
  std::string folder = base;  // the Windows form below is the module's
  for (char& c : folder)
    if (c == '\\') c = '/';
  Host host(relay::Progress::Wanted(false), folder);
  comms->SetNotify(&host);

  if (ex)
    comms->StartUpgradeEx(base.c_str(), section.c_str(), master.c_str(), globalSection.c_str(),
                          globalMaster.c_str(), list.empty() ? nullptr : &list[0], globalFolder.c_str());
  else
    comms->StartUpgrade(base.c_str(), section.c_str(), master.c_str());
  int code = host.Wait(timeout);
  kill(relay::kKindComms, object);
  std::vector<std::string> changes = Changes(before, ReadIni(posixBase + "/mupinfo."));
  if (!changes.empty()) std::printf("updated %s: %s\n", Modules(changes.size()).c_str(), Joined(changes).c_str());
  switch (code) {
    case 0: std::printf("up to date\n"); return 0;
    case 1: {
      std::vector<std::string> waiting;
      for (const auto& [folded, keys] : ReadIni(posixBase + "/needmove.")) {
        auto to = keys.find("to"), ver = keys.find(".ver");
        std::string name = to != keys.end() ? to->second.second : folded;
        if (name.rfind(base, 0) == 0 && name.size() > base.size() + 1) name = name.substr(base.size() + 1);
        waiting.push_back(name + (ver != keys.end() ? " " + ver->second.second : ""));
      }
      std::printf("files pending: %s: run relay finish-pending --base %s once the host has exited\n",
                  Joined(waiting).c_str(), posixBase.c_str());
      return 1;
    }
    case 3: PrintFailure(); return 3;
    case -1: std::fprintf(stderr, "relay upgrade: no result within %d seconds\n", timeout); return 4;
    default: std::fprintf(stderr, "relay upgrade: ended with code %d\n", code); return code;
  }
}

relay::Registration reg{{"upgrade", kUsage, &Run}};

}  // namespace
