/*
 * Decides from a downloaded master version file whether a location's index has to be fetched.
 * OnMasterVersion unpacks the file in memory and compares the location's "version" with the ".ver"
 * in the local settings. A difference leads to the index; otherwise a single run reports, a global
 * run goes on to the operator's master version, and an operator run starts the waiting packages or
 * reports. The version read is kept in the object, because OnIndex and OnPackage record it only
 * once the modules are dealt with.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "base/blob.h"
#include "base/log.h"
#include "upgrade/CUpgrade.h"
#include "upgrade/cabinet.h"
#include "upgrade/file_ops.h"
#include "upgrade/settings_scope.h"

// Takes the global mark off the modules in m_pModuleList, so that the operator's index, which
// skips marked modules, can handle them again. It only changes the settings in memory; the result
// tells the caller that a save is due.
bool CUpgrade::ClearGlobalControl(CEncrypt* local) {
  if (!local) return false;
  bool cleared = false;
  for (ModuleListEntry* e = m_pModuleList; e; e = e->next) {
    if (local->GetInt(kGlobalControlledSection, e->name, 0) == 1) {
      local->SetInt(kGlobalControlledSection, e->name, 0);
      cleared = true;
    }
  }
  return cleared;
}

void CUpgrade::OnMasterVersion(const void* data, std::uint32_t length, Mode mode) {
  LogPrintf("Checking Master Versions\n");
  if (!data) {
    Fail("nothing received from ", m_szTransferAddress);
    return;
  }
  // A single run uses the whole scale in steps of 25. With two locations the global one fills the
  // first half (12, 25, 37, 50) and the operator's the second (62, 75, 87, 100).
  SetProgress(mode == Mode::kSingle ? 25 : mode == Mode::kGlobal ? 12 : 62);
  m_pHost->RaiseProgress();

  zrCryptBlob source{length, 0, static_cast<std::uint8_t*>(const_cast<void*>(data))};
  zrCryptBlob blob{};
  CabError error = CabError::kNone;
  ExtractCabinetToMemory(&source, &blob, &error);
  // A page that is no cabinet (an error page, a mistyped address) is a
  // failure, not a location without news.
  if (!blob.data) {
    Fail(error == CabError::kNone ? "master version file is empty: " : "master version file is not a cabinet: ",
         m_szTransferAddress);
    return;
  }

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
  // Read first: a file without this location's version (a mistyped section)
  // ends the run before anything is recorded.
  std::int32_t remoteVersion = remote.GetInt(section, "version", -1);
  if (mode == Mode::kGlobal)
    m_nGlobalMasterVersion = remoteVersion;
  else
    m_nOperatorMasterVersion = remoteVersion;
  if (remoteVersion == -1) {
    zrCryptBlobFree(&blob);
    std::string what = std::string("master version file has no version for section ") + section + ": ";
    Fail(what.c_str(), m_szTransferAddress);
    return;
  }

  std::int32_t localVersion = local.GetInt(section, ".ver", 0);
  bool localChanged = false;
  if (mode == Mode::kGlobal && ClearGlobalControl(local.Get())) localChanged = true;
  // A location without a recorded version counts as version 1: a remote 1 then needs no index,
  // while a remote 7 does.
  if (localVersion == 0) {
    localVersion = 1;
    local.SetInt(section, ".ver", 1);
    localChanged = true;
    // Saved here because saveChanges leaves single runs out.
    if (mode == Mode::kSingle) local.Save();
  }

  // The local store is saved before the next transfer starts: the next step
  // runs on that transfer's thread and loads the file again.
  auto saveChanges = [&] {
    if (mode != Mode::kSingle && localChanged) local.Save();
  };
  // Any difference counts, so a remote version lower than the local one also leads to the index.
  if (remoteVersion != localVersion) {
    if (mode == Mode::kSingle) {
      LogPrintf("Master Version changed. Getting index\n");
      SetProgress(50);
      m_pHost->RaiseProgress();
      SetStage(STAGE_INDEX);
    } else if (mode == Mode::kGlobal) {
      LogPrintf("Master Version changed in Global location. Getting index\n");
      SetProgress(25);
      SetStage(STAGE_GLOBAL_INDEX);
      m_pHost->RaiseProgress();
    } else {
      LogPrintf("Master Version changed in operator specific location. Getting index\n");
      SetProgress(75);
      SetStage(STAGE_OPERATOR_INDEX);
      m_pHost->RaiseProgress();
    }
    char address[1024];
    remote.GetString(section, "location", address, sizeof address);
    // The address now sits in its own buffer and nothing more is read from remote, so the unpacked
    // file can go.
    zrCryptBlobFree(&blob);
    saveChanges();
    Fetch(address);
    return;
  }
  zrCryptBlobFree(&blob);
  saveChanges();
  if (mode == Mode::kSingle) {
    Report();
  } else if (mode == Mode::kGlobal) {
    SetProgress(50);
    SetStage(STAGE_OPERATOR_MASTER);
    m_pHost->RaiseProgress();
    Fetch(m_szOperatorMasterUrl);
  } else if (m_pszGlobalSection && *m_pszGlobalSection && m_pPackages) {
    // Packages queued by the global index have waited until now, since OnIndex goes from there to
    // the operator's master version without starting them.
    SetProgress(100);
    m_pHost->RaiseProgress();
    SetStage(STAGE_PACKAGE);
    StartPackageTransfer();
  } else {
    Report();
  }
}
