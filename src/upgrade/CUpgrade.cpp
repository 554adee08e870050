#include "upgrade/CUpgrade.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "platform/files.h"
#include "upgrade/file_ops.h"
#include "upgrade/settings_scope.h"

namespace {

char* Duplicate(const char* text) {
  if (!text) text = "";
  std::size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

void Replace(char** member, const char* text) {
  std::free(*member);
  *member = Duplicate(text);
}

}  // namespace

CUpgrade::CUpgrade(IUpgradeHost* host) : m_pHost(host) {}

CUpgrade::~CUpgrade() {
  std::free(m_pszBaseFolder);
  std::free(m_pszOperatorSection);
  std::free(m_pszGlobalSection);
  while (m_pPackages) {
    UpgradePackage* next = m_pPackages->next;
    delete m_pPackages;
    m_pPackages = next;
  }
}

void CUpgrade::FinishRun(bool resume) {
  m_bResumePackages = resume && m_pPackages;
  if (!m_bResumePackages) {
    while (m_pPackages) {
      UpgradePackage* next = m_pPackages->next;
      delete m_pPackages;
      m_pPackages = next;
    }
  }
  SetStage(STAGE_IDLE);
}

// The state is final before the host hears of the end, so that a host may
// start the next run from its OnDone.
void CUpgrade::EndRun(std::uint32_t code) {
  FinishRun(false);
  m_pHost->ReportDone(code);
}

void CUpgrade::Fail(const char* what, const char* subject, bool resume) {
  std::string line = std::string("Upgrade failed: ") + what + (subject ? subject : "") + "\n";
  LogLine(line.c_str());  // subjects come from downloads: never a format
  FinishRun(resume);
  m_pHost->ReportDone(3);
}

void CUpgrade::LoadLocalInfo(SettingsScope& local) {
  if (!m_sLocalInfoFile.empty()) {
    local.Load(m_sLocalInfoFile.c_str());
    return;
  }
  char path[1024];
  std::snprintf(path, sizeof path, "%s", m_pszBaseFolder ? m_pszBaseFolder : "");
  JoinPath(path, sizeof path, kLocalInfoFile);
  local.Load(path);
  local.SetReadOnly(m_bDryRun);
}

// A start after a run that failed while installing, or one made while
// packages are being fetched, goes on with the head package.
bool CUpgrade::ResumesPackages() {
  bool resume = m_pPackages && (m_bResumePackages || m_nUpgradeStage == STAGE_PACKAGE);
  m_bResumePackages = false;
  if (resume) SetStage(STAGE_PACKAGE);
  return resume;
}

bool CUpgrade::HaveSettings(const SettingsScope& a, const SettingsScope& b) {
  if (a && b) return true;
  // Without the store nothing could be recorded, and a run that records
  // nothing must not pass for one that found everything up to date.
  Fail("no settings store (the host controller was not found)", nullptr);
  return false;
}

// Once the comms object is being destroyed no step starts another transfer:
// the destructor waits for the transfer under way and must not wait for the
// rest of the chain.
void CUpgrade::Fetch(const char* address) {
  if (m_bShuttingDown) return;
  std::snprintf(m_szTransferAddress, sizeof m_szTransferAddress, "%s", address ? address : "");
  m_pHost->StartWebTransfer(address ? address : "", nullptr);
}

void CUpgrade::SetProgress(std::int32_t percent) { m_nProgress = percent; }

void CUpgrade::StartPackageTransfer() {
  UpgradePackage* p = m_pPackages;
  if (!p || !m_pszBaseFolder || m_bShuttingDown) return;
  if (m_bDryRun) {
    for (UpgradePackage* q = p; q; q = q->next) m_vPlanned.push_back({q->localName, q->section, q->version});
    EndRun(0);
    return;
  }
  char folder[1024];
  std::snprintf(folder, sizeof folder, "%s", m_pszBaseFolder);
  char local[1024] = "";
  bool fits = JoinPath(folder, sizeof folder, kUpgradesFolder) && std::strlen(folder) < sizeof local &&
              (std::strcpy(local, folder), JoinPath(local, sizeof local, p->packageName)) &&
              std::strlen(local) + 4 < sizeof local;
  // Ending here without a report would leave the host waiting for ever.
  if (!fits) {
    Fail("package paths too long, not installed: ", p->localName);
    return;
  }
  std::strcat(local, ".cab");
  CreateDirectoryA(folder, nullptr);
  if (!IsInsideFolder(m_pszBaseFolder, folder)) {
    Fail("refusing to write through a link that leaves the base folder: ", folder, true);
    return;
  }
  // A folder we cannot write to would otherwise end as a failed transfer
  // and send the user looking at the server.
  if (!CanCreateFileIn(folder)) {
    Fail("cannot write to ", folder, true);
    return;
  }
  std::snprintf(m_szTransferAddress, sizeof m_szTransferAddress, "%s", p->location);
  m_pHost->StartWebTransfer(p->location, local);
}

bool CUpgrade::StartUpgrade(const char* baseFolder, const char* section, const char* masterAddress) {
  m_nTotalBytes = 0;
  m_nDoneBytes = 0;
  m_bTransferFailed = 0;
  m_vPlanned.clear();
  if (ResumesPackages()) {
    StartPackageTransfer();
    return true;
  }
  m_nProgress = 0;
  SetStage(STAGE_MASTER);
  Replace(&m_pszBaseFolder, baseFolder);
  Replace(&m_pszOperatorSection, section);
  Fetch(masterAddress);
  return true;
}

bool CUpgrade::StartUpgradeEx(const char* baseFolder, const char* operatorSection,
                              const char* operatorMasterAddress, const char* globalSection,
                              const char* globalMasterAddress, ModuleListEntry* moduleList,
                              const char* globalFolder) {
  m_nTotalBytes = 0;
  m_nDoneBytes = 0;
  m_bTransferFailed = 0;
  // A folder name that does not fit is refused, not cut: a cut name would
  // place global modules in some other folder. Left empty, the names it
  // would have made start with a backslash and are skipped as unsafe.
  if (globalFolder && std::strlen(globalFolder) < sizeof m_szGlobalFolder)
    std::memcpy(m_szGlobalFolder, globalFolder, std::strlen(globalFolder) + 1);
  else
    m_szGlobalFolder[0] = '\0';
  m_vPlanned.clear();
  if (ResumesPackages()) {
    StartPackageTransfer();
    return true;
  }
  m_pModuleList = moduleList;
  m_nProgress = 0;
  SetStage(STAGE_GLOBAL_MASTER);
  Replace(&m_pszBaseFolder, baseFolder);
  Replace(&m_pszOperatorSection, operatorSection);
  Replace(&m_pszGlobalSection, globalSection);
  // Addresses that do not fit are refused (left empty) rather than cut: a cut
  // address would fetch something else.
  auto copyAddress = [](char* into, std::size_t capacity, const char* address) {
    if (address && std::strlen(address) < capacity)
      std::memcpy(into, address, std::strlen(address) + 1);
    else
      into[0] = '\0';
  };
  copyAddress(m_szGlobalMasterUrl, sizeof m_szGlobalMasterUrl, globalMasterAddress);
  copyAddress(m_szOperatorMasterUrl, sizeof m_szOperatorMasterUrl, operatorMasterAddress);
  Fetch(m_szGlobalMasterUrl);
  return true;
}

CUpgrade::Completion CUpgrade::OnComplete(const void* data, std::uint32_t length) {
  if (m_bTransferFailed) return Completion::kDropped;
  switch (m_nUpgradeStage) {
    case STAGE_MASTER: OnMasterVersion(data, length, Mode::kSingle); return Completion::kTaken;
    case STAGE_INDEX: OnIndex(data, length, Mode::kSingle); return Completion::kTaken;
    case STAGE_PACKAGE: OnPackage(); return Completion::kTaken;
    case STAGE_GLOBAL_MASTER: OnMasterVersion(data, length, Mode::kGlobal); return Completion::kTaken;
    case STAGE_GLOBAL_INDEX: OnIndex(data, length, Mode::kGlobal); return Completion::kTaken;
    case STAGE_OPERATOR_INDEX: OnIndex(data, length, Mode::kOperator); return Completion::kTaken;
    case STAGE_OPERATOR_MASTER: OnMasterVersion(data, length, Mode::kOperator); return Completion::kTaken;
    default: return Completion::kForHost;
  }
}

bool CUpgrade::OnFailed() {
  m_bTransferFailed = 1;
  std::int32_t stage = m_nUpgradeStage;
  if (stage == STAGE_IDLE) return false;
  // Which file of the chain failed tells an operator where to look.
  std::string what;
  if (stage == STAGE_PACKAGE)
    what = std::string("the package of ") + (m_pPackages ? m_pPackages->localName : "a module");
  else if (stage == STAGE_INDEX || stage == STAGE_GLOBAL_INDEX || stage == STAGE_OPERATOR_INDEX)
    what = "the index file";
  else
    what = "the master version file";
  // The transfer's own record names the status or the network's reason.
  std::string cause = m_pHost->TransferFailure();
  std::string line = "Upgrade failed: transfer of " + what +
                     " failed: " + (cause.empty() ? m_szTransferAddress : cause) + "\n";
  LogLine(line.c_str());
  // The caller reports 3 to the host once this returns.
  FinishRun(stage == STAGE_PACKAGE);
  return true;
}

std::uint32_t CUpgrade::GetProgress() {
  if (m_nUpgradeStage != STAGE_PACKAGE) return static_cast<std::uint32_t>(m_nProgress);
  if (m_nTotalBytes == 0) return 0;
  std::uint64_t done = static_cast<std::uint64_t>(m_nDoneBytes) + m_pHost->ReceivedBytes();
  // Once the last package is installed the finished transfer's bytes would
  // be counted twice; and sizes in an index may be wrong. Never past 100.
  std::uint64_t percent = done * 100 / m_nTotalBytes;
  return static_cast<std::uint32_t>(percent > 100 ? 100 : percent);
}

bool PendingFolderFor(const char* upgradesFolder, const char* localName, char* out, std::size_t capacity) {
  // Separators become "%5C" and '%' becomes "%25": distinct local names give
  // distinct folder names.
  std::string name;
  for (const char* p = localName; *p; ++p) {
    if (*p == '\\' || *p == '/')
      name += "%5C";
    else if (*p == '%')
      name += "%25";
    else
      name += *p;
  }
  if (std::strlen(upgradesFolder) >= capacity) return false;
  std::memcpy(out, upgradesFolder, std::strlen(upgradesFolder) + 1);
  return JoinPath(out, capacity, name.c_str());
}
