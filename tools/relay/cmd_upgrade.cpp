// relay upgrade: a host of the module that brings a client folder up to
// date. It loads librelaycomms.so from beside the relay executable, makes a
// comms object through the exports, starts StartUpgrade (one location) or
// StartUpgradeEx (global and operator locations), shows the progress and
// exits with the code the upgrade reported: 0 done, 1 files pending (run
// `relay finish-pending` once the host is gone), 3 a transfer failed.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "command.h"
#include "module_loader.h"
#include "relaycomms/relay.h"
#include "relaycomms/upgrade.h"

namespace {

const char kUsage[] =
    "relay upgrade --base DIR --section NAME --master URL [--global-section NAME --global-master URL "
    "--global-folder NAME [--module NAME]...] [--timeout SECONDS]";

using relay::kKindComms;

class Host final : public IRelayNotify {
 public:
  explicit Host(bool bar) : bar_(bar) {}
  std::int32_t QueryInterface(const relaycomms::Guid&, void**) override { return relaycomms::kResultNotImplemented; }
  std::uint32_t AddRef() override { return 0; }
  std::uint32_t Release() override { return 0; }
  std::int32_t OnWebPage(const std::uint8_t*, std::uint32_t) override { return 0; }
  std::int32_t OnMessage(std::uint32_t, IXMLParser*) override { return 0; }
  std::int32_t OnConnect(std::uint32_t) override { return 0; }
  std::int32_t OnDone(std::uint32_t code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    code_ = static_cast<int>(code);
    cv_.notify_all();
    return 0;
  }
  std::int32_t OnWebProgress(relaycomms::rc_bool, std::uint32_t, std::uint32_t) override {
    cv_.notify_all();  // the waiting thread redraws from GetProgress
    return 0;
  }
  std::int32_t OnReserved() override { return 0; }
  std::int32_t OnFilterMessage(std::uint32_t, std::uint32_t, IXMLParser*) override { return 0; }
  std::int32_t OnFilterConnect(std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t OnFilterDisconnect(std::uint32_t, std::uint32_t) override { return 0; }

  // Waits for OnDone, drawing the progress; -1 on time-out.
  int Wait(IRelayObject* comms, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::unique_lock<std::mutex> lock(mutex_);
    int shown = -1;
    while (code_ < 0) {
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && code_ < 0) return -1;
      if (bar_ && code_ < 0) Draw(static_cast<int>(comms->GetProgress()), &shown);
    }
    if (bar_) {
      if (code_ == 0) Draw(100, &shown);
      if (shown >= 0) std::fprintf(stderr, "\n");
    }
    return code_;
  }

 private:
  static void Draw(int percent, int* shown) {
    if (percent > 100) percent = 100;
    if (percent == *shown) return;
    *shown = percent;
    int filled = percent * 40 / 100;
    std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 std::string(static_cast<std::size_t>(40 - filled), ' ').c_str(), percent);
  }

  bool bar_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int code_ = -1;
};

int Run(const std::vector<std::string>& args) {
  std::string base, section, master, globalSection, globalMaster, globalFolder;
  std::vector<std::string> modules;
  int timeout = 600;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= args.size()) return false;
      *into = args[++i];
      return true;
    };
    std::string m, t;
    if (a == "--base" ? !value(&base)
        : a == "--section" ? !value(&section)
        : a == "--master" ? !value(&master)
        : a == "--global-section" ? !value(&globalSection)
        : a == "--global-master" ? !value(&globalMaster)
        : a == "--global-folder" ? !value(&globalFolder)
        : a == "--module" ? !(value(&m) && (modules.push_back(m), true))
        : a == "--timeout" ? !(value(&t) && (timeout = std::atoi(t.c_str())) > 0)
                          : true)
      return relay::UsageError(kUsage, "bad argument " + a);
  }
  if (base.empty() || section.empty() || master.empty()) return relay::UsageError(kUsage, "--base, --section and --master are required");
  bool ex = !globalSection.empty() || !globalMaster.empty() || !globalFolder.empty() || !modules.empty();
  if (ex && (globalSection.empty() || globalMaster.empty() || globalFolder.empty()))
    return relay::UsageError(kUsage, "a global location needs --global-section, --global-master and --global-folder");
  for (const std::string& m : modules)
    if (m.size() > 255) return relay::UsageError(kUsage, "a module name is longer than 255 characters");
  // A mistyped folder would otherwise only show as a failed transfer.
  struct stat st{};
  if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return relay::UsageError(kUsage, base + " is not a folder");
  for (char& c : base)
    if (c == '/') c = '\\';

  relay::Module module;
  std::string why;
  if (!module.Load(&why)) {
    std::fprintf(stderr, "relay upgrade: %s\n", why.c_str());
    return 1;
  }
  auto query = module.query;
  auto kill = module.kill;
  void* object = nullptr;
  if (!query(kKindComms, &object) || !object) {
    std::fprintf(stderr, "relay upgrade: the module made no comms object\n");
    return 1;
  }
  auto* comms = static_cast<IRelayObject*>(object);
  Host host(isatty(STDERR_FILENO));
  comms->SetNotify(&host);

  std::vector<ModuleListEntry> list(modules.size());
  for (std::size_t i = 0; i < modules.size(); ++i) {
    std::snprintf(list[i].name, sizeof list[i].name, "%s", modules[i].c_str());
    for (char& c : list[i].name)
      if (c == '/') c = '\\';
    list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
  }
  if (ex)
    comms->StartUpgradeEx(base.c_str(), section.c_str(), master.c_str(), globalSection.c_str(), globalMaster.c_str(),
                          list.empty() ? nullptr : &list[0], globalFolder.c_str());
  else
    comms->StartUpgrade(base.c_str(), section.c_str(), master.c_str());
  int code = host.Wait(comms, timeout);
  kill(kKindComms, object);
  switch (code) {
    case 0: std::printf("up to date\n"); return 0;
    case 1: std::printf("files pending: run relay finish-pending --base %s once the host has exited\n", base.c_str()); return 1;
    case 3:
      std::fprintf(stderr, "relay upgrade: a transfer failed or a package did not match (unreachable, not found, or a "
                           "certificate not trusted: see RELAYCOMMS_CA_FILE); run again to resume\n");
      return 3;
    case -1: std::fprintf(stderr, "relay upgrade: no result within %d seconds\n", timeout); return 4;
    default: std::fprintf(stderr, "relay upgrade: ended with code %d\n", code); return code;
  }
}

relay::Registration reg{{"upgrade", kUsage, &Run}};

}  // namespace
