#include <openssl/evp.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "module/log.h"
#include "platform/files.h"
#include "upgrade/CUpgrade.h"
#include "upgrade/cabinet.h"
#include "upgrade/file_ops.h"
#include "upgrade/settings_scope.h"

namespace {

// Hex SHA-256 of a file, or "" when it cannot be read.
std::string FileSha256(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  unsigned char buf[1 << 16];
  while (ok) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) ok = false;
    if (!ok || n == 0) break;
    ok = EVP_DigestUpdate(ctx, buf, n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  CloseFileHandle(h);
  if (!ok) return "";
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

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

  char upgrades[1024], cabinet[1024], folder[1024], newFile[1024], target[1024], targetFolder[1024];
  char fileName[256];
  std::snprintf(fileName, sizeof fileName, "%s", p->localName);
  StripToFileName(fileName);
  bool paths = Join(upgrades, sizeof upgrades, m_pszBaseFolder, kUpgradesFolder) &&
               Join(cabinet, sizeof cabinet, upgrades, p->packageName) &&
               std::strlen(cabinet) + 4 < sizeof cabinet && PendingFolderFor(upgrades, p->localName, folder, sizeof folder) &&
               Join(newFile, sizeof newFile, folder, fileName) &&
               Join(target, sizeof target, m_pszBaseFolder, p->localName);
  if (paths) std::strcat(cabinet, ".cab");

  // Downloaded modules are code the host will load: a cabinet that is not
  // the one the index vouched for is not installed. The step ends as a failed
  // transfer does, so that the next start fetches the package again.
  if (paths && p->sha256[0] && strcasecmp(FileSha256(cabinet).c_str(), p->sha256) != 0) {
    DeleteFileA(cabinet);
    LogPrintf("Package checksum mismatch, not installed: ");
    LogLine(p->localName);
    LogPrintf("\n");
    m_bTransferFailed = 1;
    m_pHost->ReportDone(3);
    return;
  }

  if (paths) {
    CreateDirectoryA(upgrades, nullptr);
    CreateDirectoryA(folder, nullptr);
    // A copy of this module still waiting from an earlier package must not
    // stand in for this one if this cabinet does not unpack.
    DeleteFileA(newFile);
    ExtractCabinetToFolder(cabinet, folder);
    DeleteFileA(cabinet);
    std::snprintf(targetFolder, sizeof targetFolder, "%s", target);
    StripToFolder(targetFolder);
    CreateDirectoryA(targetFolder, nullptr);
  }

  char pendingFile[1024], localFile[1024];
  std::snprintf(pendingFile, sizeof pendingFile, "%s", m_pszBaseFolder);
  JoinPath(pendingFile, sizeof pendingFile, kPendingMoveFile);
  std::snprintf(localFile, sizeof localFile, "%s", m_pszBaseFolder);
  JoinPath(localFile, sizeof localFile, kLocalInfoFile);

  if (paths && CopyFileA(newFile, target, FALSE)) {
    DeleteFileA(newFile);
    {
      SettingsScope info;
      info.Load(localFile);
      info.SetInt(p->section, p->localName, p->version);
      info.Save();
    }
    // An older version of this module that still waited for a move must
    // never be moved over the one just installed.
    SettingsScope pending;
    pending.Load(pendingFile);
    char from[1024];
    pending.GetString(p->localName, "from", from, sizeof from);
    if (pending.DeleteSection(p->localName)) {
      if (from[0] && !strncasecmp(from, upgrades, std::strlen(upgrades))) DeleteFileA(from);
      pending.Save();
    }
  } else {
    SettingsScope pending;
    pending.Load(pendingFile);
    pending.SetString(p->localName, "from", paths ? newFile : "");
    pending.SetString(p->localName, "to", paths ? target : "");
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
