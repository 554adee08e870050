/*
 * Turns a downloaded index into a queue of packages to install. OnIndex unpacks it in memory,
 * treats its sections as modules, and compares versions with the local settings or with the
 * version text in the installed file; QueuePackage appends those that differ to m_pPackages. A
 * global pass marks the modules it claims in the local settings, and the operator pass after it
 * skips them. The settings are saved before the next transfer starts, because that transfer's step
 * loads them again.
 */
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "base/blob.h"
#include "base/log.h"
#include "platform/files.h"
#include "upgrade/CUpgrade.h"
#include "upgrade/cabinet.h"
#include "upgrade/file_ops.h"
#include "upgrade/settings_scope.h"

namespace {

bool IsWebAddress(const char* address) {
  return !strncasecmp(address, "http://", 7) || !strncasecmp(address, "https://", 8);
}

// Names taken from a download are logged as plain text, never as a format.
void LogWithName(const char* before, const char* name, const char* after) {
  LogPrintf("%s", before);
  LogLine(name);
  LogPrintf("%s", after);
}

}  // namespace

// Values are read from remote under indexName, the section's name as the index spells it;
// localName can differ from it once the placeholder has been replaced. From the append on, the
// queue owns the package, and OnPackage deletes it after installing.
void CUpgrade::QueuePackage(CEncrypt* remote, const char* indexName, const char* localName, const char* section) {
  auto* p = new (std::nothrow) UpgradePackage{};
  if (!p) return;
  remote->GetString(indexName, "location", p->location, sizeof p->location);
  // Package cabinets hold code that the host will load: they come over the
  // web protocols only.
  if (!IsWebAddress(p->location)) {
    LogWithName("Skipping module whose package address is not http or https: ", localName, "\n");
    delete p;
    return;
  }
  std::snprintf(p->localName, sizeof p->localName, "%s", localName);
  std::snprintf(p->packageName, sizeof p->packageName, "%s", indexName);
  // The cabinet is named after the file alone: for "mods\a.dll" packageName becomes "a.dll", to
  // which OnPackage adds ".cab". The local name keeps its folder.
  StripToFileName(p->packageName);
  std::snprintf(p->section, sizeof p->section, "%s", section);
  p->version = remote->GetInt(indexName, "version", 0);
  std::int32_t size = remote->GetInt(indexName, "compressedsize", 0);
  // The compressed size is preferred; an index that lacks it, or gives 0, falls back to "size".
  // OnPackage adds the same figure to m_nDoneBytes, so done and total bytes count alike.
  if (size == 0) size = remote->GetInt(indexName, "size", 0);
  p->size = static_cast<std::uint32_t>(size);
  remote->GetString(indexName, "sha256", p->sha256, sizeof p->sha256);
  p->next = nullptr;
  // Following the address of each next pointer makes the empty queue no special case. Appending
  // keeps the index's order and puts global packages ahead of the operator's.
  UpgradePackage** tail = &m_pPackages;
  while (*tail) tail = &(*tail)->next;
  *tail = p;
  m_nTotalBytes += p->size;
  LogPrintf("Need to upgrade: ");
  LogLine(p->localName);
  LogPrintf("\n");
}

void CUpgrade::OnIndex(const void* data, std::uint32_t length, Mode mode) {
  SetProgress(mode == Mode::kSingle ? 75 : mode == Mode::kGlobal ? 37 : 87);
  m_pHost->RaiseProgress();

  zrCryptBlob source{length, 0, static_cast<std::uint8_t*>(const_cast<void*>(data))};
  zrCryptBlob blob{};
  CabError error = CabError::kNone;
  ExtractCabinetToMemory(&source, &blob, &error);
  // An index that is no cabinet says nothing about the modules: taking it
  // for an empty one would report the client up to date.
  if (!data || error != CabError::kNone) {
    zrCryptBlobFree(&blob);
    Fail("index file is not a cabinet: ", m_szTransferAddress);
    return;
  }
  bool changed = mode == Mode::kGlobal;

  SettingsScope local;
  LoadLocalInfo(local);
  SettingsScope remote;
  remote.LoadFromMemory(blob.data, blob.size);
  if (!HaveSettings(local, remote)) {
    zrCryptBlobFree(&blob);
    return;
  }

  const char* section = mode == Mode::kGlobal ? m_pszGlobalSection : m_pszOperatorSection;
  if (!section) section = "";
  // The marks are rebuilt on each global pass; without this, a module that has left the global
  // index would stay closed to the operator's.
  if (mode == Mode::kGlobal && local.DeleteSection(kGlobalControlledSection)) local.Flush();

  bool stopped = false;
  std::int32_t count = remote.GetSectionCount();
  for (std::int32_t i = 0; i < count; ++i) {
    if (m_bShuttingDown) {
      stopped = true;
      break;
    }
    char indexName[256];
    if (!remote.GetSectionName(i, indexName, sizeof indexName)) continue;
    char localName[256];
    // The placeholder is replaced in this copy, and the checks below run on the result, so text
    // that comes from m_szGlobalFolder is checked as well.
    std::snprintf(localName, sizeof localName, "%s", indexName);
    if (mode == Mode::kGlobal &&
        !ReplaceNoCase(localName, sizeof localName, kGlobalPlaceholder, m_szGlobalFolder)) {
      LogWithName("Skipping module whose local name is too long: ", indexName, "\n");
      continue;
    }
    // An index names the files the client writes: a name that would leave
    // the base folder is never used.
    if (!IsContainedRelativePath(localName)) {
      LogWithName("Skipping module with a name outside the base folder: ", localName, "\n");
      continue;
    }
    if (mode == Mode::kGlobal) {
      // Modules in m_pModuleList belong to the operator, so the global index neither marks nor
      // queues them.
      bool operatorControlled = false;
      for (ModuleListEntry* e = m_pModuleList; e && !operatorControlled; e = e->next)
        operatorControlled = lstrcmpiA(e->name, localName) == 0;
      if (operatorControlled) continue;
      // Marked before the versions are compared, so that a module already up to date is also kept
      // from the operator's index.
      local.SetInt(kGlobalControlledSection, localName, 1);
      changed = true;
    } else if (mode == Mode::kOperator) {
      if (local.GetInt(kGlobalControlledSection, localName, 0) == 1) continue;
    }

    char target[1024];
    std::snprintf(target, sizeof target, "%s", m_pszBaseFolder ? m_pszBaseFolder : "");
    if (!JoinPath(target, sizeof target, localName)) continue;
    std::int32_t localVersion = local.GetInt(section, localName, 0);
    // A file that is there without a recorded version counts as version 1: an index version of 1
    // leaves it alone, 2 replaces it. A file in use is not seen here and stays at 0.
    if (localVersion == 0 && IsFileAvailable(target)) {
      localVersion = 1;
      local.SetInt(section, localName, 1);
      local.Flush();
      changed = true;
    }
    std::int32_t remoteVersion = remote.GetInt(indexName, "version", 0);
    bool replace;
    if (mode == Mode::kSingle) {
      replace = localVersion != remoteVersion;
    } else {
      char wanted[64];
      remote.GetString(indexName, "BinaryVersion", wanted, sizeof wanted);
      // When the index gives a version text, the file itself decides and the recorded number is
      // not consulted. A missing file yields "", which differs from the wanted text, so it is
      // queued.
      if (wanted[0]) {
        char have[64];
        GetFileVersionString(target, have, sizeof have);
        replace = lstrcmpiA(wanted, have) != 0;
      } else {
        replace = localVersion != remoteVersion;
      }
    }
    if (replace && remote) QueuePackage(remote.Get(), indexName, localName, section);
  }
  zrCryptBlobFree(&blob);
  // A shutdown ends the step before the final save and before another transfer can start.
  if (stopped) return;

  // Decide, save, then start the next transfer: its step loads the file.
  enum class Next { kReport, kPackages, kOperatorMaster } next;
  if (mode == Mode::kGlobal) {
    if (!m_pPackages) {
      // With nothing queued the global location is already up to date and its version can be
      // recorded. Otherwise OnPackage does so once the queue is empty and no global file is
      // waiting for a move.
      local.SetInt(m_pszGlobalSection ? m_pszGlobalSection : "", ".ver", m_nGlobalMasterVersion);
      changed = true;
    }
    next = Next::kOperatorMaster;
  } else {
    // The queue can hold packages from the earlier global pass, so an operator index without
    // changes may still lead to package transfers.
    next = m_pPackages ? Next::kPackages : Next::kReport;
  }
  if (changed) local.Save();
  switch (next) {
    case Next::kReport: Report(); break;
    case Next::kPackages:
      SetProgress(100);
      m_pHost->RaiseProgress();
      SetStage(STAGE_PACKAGE);
      StartPackageTransfer();
      break;
    case Next::kOperatorMaster:
      SetProgress(50);
      SetStage(STAGE_OPERATOR_MASTER);
      m_pHost->RaiseProgress();
      Fetch(m_szOperatorMasterUrl);
      break;
  }
}
