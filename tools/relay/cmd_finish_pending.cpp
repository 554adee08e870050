// relay finish-pending: what the host's successor does once the host has
// exited. Every file recorded in "needmove." is moved into place (replacing
// the target atomically), its version recorded in its section of
// "mupinfo.", and a location's ".ver" recorded once none of its packages
// waits any more. What still fails stays recorded.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "platform/files.h"
#include "settings_store.h"
#include "upgrade/CUpgrade.h"
#include "upgrade/file_ops.h"

namespace {

const char kUsage[] = "relay finish-pending --base DIR";

std::string Joined(const std::string& folder, const char* name) {
  char buf[4096];
  std::snprintf(buf, sizeof buf, "%s", folder.c_str());
  if (!JoinPath(buf, sizeof buf, name)) return "";
  return buf;
}

std::string Text(CSettingsStore& store, const char* section, const char* key) {
  char v[4096];
  store.GetString(section, key, v, sizeof v);
  return v;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && lstrcmpiA(text.substr(0, prefix.size()).c_str(), prefix.c_str()) == 0;
}

// Makes every missing folder of the target's path below the base folder.
void MakeFolders(const std::string& base, const std::string& localName) {
  std::string folder = base;
  std::size_t at = 0;
  for (;;) {
    std::size_t sep = localName.find('\\', at);
    if (sep == std::string::npos) break;
    folder = Joined(base, localName.substr(0, sep).c_str());
    CreateDirectoryA(folder.c_str(), nullptr);
    at = sep + 1;
  }
}

int Run(const std::vector<std::string>& args) {
  std::string base;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--base" && i + 1 < args.size())
      base = args[++i];
    else
      return relay::UsageError(kUsage, "unexpected argument " + args[i]);
  }
  if (base.empty()) return relay::UsageError(kUsage, "--base DIR is required");
  // A mistyped folder would otherwise read as "nothing waiting".
  std::error_code folderError;
  if (!std::filesystem::is_directory(base, folderError))
    return relay::UsageError(kUsage, base + " is not a folder");
  // Records hold full paths: a relative base is taken from the working folder.
  {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(base, ec);
    if (!ec) base = absolute.lexically_normal().string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
  }
  std::replace(base.begin(), base.end(), '/', '\\');

  CSettingsStore pending, info;
  pending.Load(Joined(base, kPendingMoveFile).c_str());
  info.Load(Joined(base, kLocalInfoFile).c_str());
  const std::string upgrades = Joined(base, kUpgradesFolder) + "\\";

  std::vector<std::string> names;
  char name[256];
  for (std::int32_t i = 0; i < pending.GetSectionCount(); ++i)
    if (pending.GetSectionName(i, name, sizeof name)) names.push_back(name);

  // Highest master version of the packages finished, per location section.
  std::map<std::string, std::int32_t> finishedLocations;
  int moved = 0, waiting = 0;
  for (const std::string& localName : names) {
    const char* n = localName.c_str();
    std::string from = Text(pending, n, "from"), to = Text(pending, n, "to");
    std::string section = Text(pending, n, "section");
    std::int32_t version = pending.GetInt(n, ".ver", 0);
    std::int32_t packageVersion = pending.GetInt(n, "packagever", 0);
    // The record is a local file, but a move is only ever made from the
    // upgrades folder onto the module's own place in the base folder.
    const char* why = nullptr;
    if (!IsContainedRelativePath(n) || lstrcmpiA(to.c_str(), Joined(base, n).c_str()) != 0 ||
        !StartsWithNoCase(from, upgrades) || !IsContainedRelativePath(from.c_str() + upgrades.size()) ||
        section.empty())
      why = "the record does not name a file of this base folder";
    // As the upgrade itself: never through a link that leads out of the base.
    if (!why) {
      std::string toFolder = to.substr(0, to.rfind('\\'));
      if (!IsInsideFolder(base.c_str(), toFolder.c_str()) || !IsInsideFolder(base.c_str(), from.c_str()))
        why = "refusing to write through a link that leaves the base folder";
    }
    if (!why) {
      MakeFolders(base, localName);
      if (!CopyFileA(from.c_str(), to.c_str(), FALSE)) why = std::strerror(errno);
    }
    if (why) {
      std::printf("pending  %s: %s\n", n, why);
      ++waiting;
      continue;
    }
    DeleteFileA(from.c_str());
    // The module's own folder under upgrades held only what its package
    // brought; with the module in place it has no further use.
    std::string folder = from.substr(0, from.rfind('\\'));
    if (folder.size() > upgrades.size()) RemoveFolderTree(folder.c_str());
    info.SetInt(section.c_str(), n, version);
    pending.DeleteSection(n);
    auto& best = finishedLocations[section];
    best = std::max(best, packageVersion);
    std::printf("moved    %s version %d\n", n, version);
    ++moved;
  }

  // A location's master version is recorded once nothing of it waits; an
  // already newer record is kept.
  for (const auto& [section, packageVersion] : finishedLocations) {
    bool stillWaiting = false;
    for (std::int32_t i = 0; i < pending.GetSectionCount() && !stillWaiting; ++i)
      if (pending.GetSectionName(i, name, sizeof name))
        stillWaiting = lstrcmpiA(Text(pending, name, "section").c_str(), section.c_str()) == 0;
    if (stillWaiting) continue;
    std::int32_t current = info.GetInt(section.c_str(), ".ver", 0);
    if (packageVersion > current) info.SetInt(section.c_str(), ".ver", packageVersion);
  }
  if (moved > 0) {
    // Versions first: a crash between the two saves leaves a record that
    // moves the same file again, never a file without its version.
    if (!info.Save() || !pending.Save()) {
      std::fprintf(stderr, "relay finish-pending: cannot save the settings files in %s\n", base.c_str());
      return 1;
    }
  }
  std::printf("%d moved, %d still pending\n", moved, waiting);
  return waiting > 0 ? 1 : 0;
}

relay::Registration reg{{"finish-pending", kUsage, &Run}};

}  // namespace
