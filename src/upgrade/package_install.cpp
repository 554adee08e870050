#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "platform/files.h"
#include "upgrade/CUpgrade.h"
#include "upgrade/cabinet.h"
#include "upgrade/digest.h"
#include "upgrade/file_ops.h"
#include "upgrade/settings_scope.h"

namespace {

bool Join(char* out, std::size_t capacity, const char* folder, const char* name) {
  if (std::strlen(folder) >= capacity) return false;
  std::memcpy(out, folder, std::strlen(folder) + 1);
  return JoinPath(out, capacity, name);
}

}  // namespace

void CUpgrade::OnPackage() {
  UpgradePackage* p = m_pPackages;
  // A completion after the queue ran empty (a transfer made on the comms
  // object after the upgrade ended) has no package to install.
  if (!p || !m_pszBaseFolder) return;

  char upgrades[1024] = "", cabinet[1024] = "", folder[1024] = "", staging[1024] = "", newFile[1024] = "",
       staged[1024] = "", target[1024] = "", targetFolder[1024] = "";
  char fileName[256];
  std::snprintf(fileName, sizeof fileName, "%s", p->localName);
  StripToFileName(fileName);
  // The cabinet is unpacked into a folder of its own ("%part" never comes
  // out of PendingFolderFor, which writes '%' only as "%25" and "%5C") and
  // its members reach the module's pending folder or its place only once the
  // whole cabinet has unpacked.
  bool paths = Join(upgrades, sizeof upgrades, m_pszBaseFolder, kUpgradesFolder) &&
               Join(cabinet, sizeof cabinet, upgrades, p->packageName) &&
               std::strlen(cabinet) + 4 < sizeof cabinet &&
               PendingFolderFor(upgrades, p->localName, folder, sizeof folder) &&
               std::strlen(folder) + 5 < sizeof staging && Join(newFile, sizeof newFile, folder, fileName) &&
               Join(target, sizeof target, m_pszBaseFolder, p->localName);
  if (paths) {
    std::strcat(cabinet, ".cab");
    std::snprintf(staging, sizeof staging, "%s%%part", folder);
    paths = Join(staged, sizeof staged, staging, fileName);
  }
  if (!paths) {
    if (cabinet[0]) DeleteFileA(cabinet);
    Fail("package paths too long, not installed: ", p->localName);
    return;
  }

  // Downloaded modules are code the host will load: a cabinet that is not
  // the one the index vouched for is not installed. The next start fetches
  // the package again.
  if (p->sha256[0] && strcasecmp(FileSha256Hex(cabinet).c_str(), p->sha256) != 0) {
    DeleteFileA(cabinet);
    std::string line = std::string("Package checksum mismatch, not installed: ") + p->localName + "\n";
    LogLine(line.c_str());
    FinishRun(true);
    m_pHost->ReportDone(3);
    return;
  }

  std::snprintf(targetFolder, sizeof targetFolder, "%s", target);
  StripToFolder(targetFolder);
  // A folder of the client that is a link to somewhere else would have the
  // upgrade write outside the client.
  for (const char* written : {static_cast<const char*>(upgrades), static_cast<const char*>(targetFolder)}) {
    if (!IsInsideFolder(m_pszBaseFolder, written)) {
      DeleteFileA(cabinet);
      Fail("refusing to write through a link that leaves the base folder: ", written, true);
      return;
    }
  }

  SettingsScope probe;
  if (!probe) {
    DeleteFileA(cabinet);
    Fail("no settings store (the host controller was not found)", nullptr, true);
    return;
  }

  RemoveFolderTree(staging);  // what an interrupted run left
  CreateDirectoryA(staging, nullptr);
  CabError error = CabError::kNone;
  bool unpacked = ExtractCabinetToFolder(cabinet, staging, &error);
  DeleteFileA(cabinet);
  bool moduleMissing = unpacked && !IsFileAvailable(staged);
  if (!unpacked || moduleMissing) {
    RemoveFolderTree(staging);
    std::string what = std::string("package could not be unpacked (") +
                       (moduleMissing ? "the module is not in it" : CabErrorText(error)) + "), not installed: ";
    Fail(what.c_str(), p->localName, true);
    return;
  }

  char pendingFile[1024], localFile[1024];
  std::snprintf(pendingFile, sizeof pendingFile, "%s", m_pszBaseFolder);
  JoinPath(pendingFile, sizeof pendingFile, kPendingMoveFile);
  std::snprintf(localFile, sizeof localFile, "%s", m_pszBaseFolder);
  JoinPath(localFile, sizeof localFile, kLocalInfoFile);

  CreateDirectoryA(targetFolder, nullptr);
  if (CopyFileA(staged, target, FALSE)) {
    {
      SettingsScope info;
      info.Load(localFile);
      info.SetInt(p->section, p->localName, p->version);
      info.Save();
    }
    // An older version of this module that still waited for a move must
    // never be moved over the one just installed; its folder goes with it.
    SettingsScope pending;
    pending.Load(pendingFile);
    if (pending.DeleteSection(p->localName)) pending.Save();
    RemoveFolderTree(folder);
    RemoveFolderTree(staging);
  } else {
    // The new file waits in the module's pending folder, which now holds
    // this cabinet's members only.
    RemoveFolderTree(folder);
    bool kept = RenamePath(staging, folder);
    if (!kept) RemoveFolderTree(staging);
    SettingsScope pending;
    pending.Load(pendingFile);
    pending.SetString(p->localName, "from", kept ? newFile : "");
    pending.SetString(p->localName, "to", target);
    pending.SetInt(p->localName, ".ver", p->version);
    pending.SetString(p->localName, "section", p->section);
    if (m_pszGlobalSection && !strcasecmp(p->section, m_pszGlobalSection)) {
      pending.SetInt(p->localName, "packagever", m_nGlobalMasterVersion);
      m_nPendingMoves |= 1;
    } else {
      pending.SetInt(p->localName, "packagever", m_nOperatorMasterVersion);
      m_nPendingMoves |= 2;
    }
    pending.Save();
    m_bFilesPending = 1;
  }

  m_nDoneBytes += p->size;
  m_pPackages = p->next;
  delete p;
  if (m_pPackages) {
    SetStage(STAGE_PACKAGE);
    StartPackageTransfer();
    return;
  }
  bool globalDone = !(m_nPendingMoves & 1) && m_szGlobalMasterUrl[0];
  bool operatorDone = !(m_nPendingMoves & 2);
  if (globalDone || operatorDone) {
    SettingsScope info;
    info.Load(localFile);
    if (globalDone && m_pszGlobalSection) info.SetInt(m_pszGlobalSection, ".ver", m_nGlobalMasterVersion);
    if (operatorDone && m_pszOperatorSection) info.SetInt(m_pszOperatorSection, ".ver", m_nOperatorMasterVersion);
    info.Save();
  }
  Report();
}
