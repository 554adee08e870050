// The module upgrade: a chain of web transfers (master version file, index,
// one package cabinet per module) whose completions run the step of the
// current stage. The comms object owns one CUpgrade and forwards its starts,
// its transfer notifications and GetProgress to it; the upgrade reaches the
// transfer and the host back through IUpgradeHost.
//
// No lock guards the state: the starts run on the host's thread, each step on
// the thread of the transfer that has just completed, and a step starts the
// next transfer only as its last action.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "relaycomms/upgrade.h"

class CEncrypt;

struct UpgradePackage {
  char location[1024];    // address of the package cabinet
  char localName[256];    // the module file, relative to the base folder
  char packageName[260];  // last element of the index name; cabinet is packageName + ".cab"
  std::int32_t version;
  char section[256];  // local info file section that records the version
  UpgradePackage* next;
  std::uint32_t size;  // download size
  char sha256[65];     // hex SHA-256 the cabinet must have; "" when the index gave none
};

enum UpgradeStage : std::int32_t {
  STAGE_IDLE = 0,
  STAGE_MASTER = 1,
  STAGE_INDEX = 2,
  STAGE_PACKAGE = 3,
  STAGE_GLOBAL_MASTER = 4,
  STAGE_GLOBAL_INDEX = 5,
  STAGE_OPERATOR_INDEX = 6,
  STAGE_OPERATOR_MASTER = 7,
};

class IUpgradeHost {
 public:
  // A background transfer into memory (localFile null) or into a file, as
  // the comms object's GetWebPage(address, null, localFile, 0, 1).
  virtual bool StartWebTransfer(const char* address, const char* localFile) = 0;
  // The comms object's progress notification (the host's OnWebProgress).
  virtual void RaiseProgress() = 0;
  // The host's OnDone, when it has a callback object.
  virtual void ReportDone(std::uint32_t code) = 0;
  // Bytes received so far by the transfer under way.
  virtual std::uint32_t ReceivedBytes() = 0;
  // Why the last transfer failed ("ADDRESS: CAUSE", as the web transfer
  // recorded it), or "" when the host cannot say.
  virtual std::string TransferFailure() { return {}; }

 protected:
  ~IUpgradeHost() = default;
};

// Names of the two settings files in the base folder.
constexpr const char kLocalInfoFile[] = "mupinfo.";
constexpr const char kPendingMoveFile[] = "needmove.";
constexpr const char kUpgradesFolder[] = "upgrades";
constexpr const char kGlobalControlledSection[] = "GlobalControlled";
constexpr const char kGlobalPlaceholder[] = "ortelan_global";

class CUpgrade {
 public:
  explicit CUpgrade(IUpgradeHost* host);
  ~CUpgrade();
  CUpgrade(const CUpgrade&) = delete;
  CUpgrade& operator=(const CUpgrade&) = delete;

  bool StartUpgrade(const char* baseFolder, const char* section, const char* masterAddress);
  bool StartUpgradeEx(const char* baseFolder, const char* operatorSection, const char* operatorMasterAddress,
                      const char* globalSection, const char* globalMasterAddress, ModuleListEntry* moduleList,
                      const char* globalFolder);

  enum class Completion {
    kDropped,  // the last transfer failed: nobody hears of this one
    kTaken,    // an upgrade step ran
    kForHost,  // no upgrade: the host's OnWebPage gets it
  };
  // The comms object's OnComplete. `data` is null when nothing arrived.
  Completion OnComplete(const void* data, std::uint32_t length);
  // The comms object's OnFailed: marks the transfer failed; true when the
  // host's OnDone must receive 3 instead of the transfer's code. A failure
  // during an upgrade ends the run.
  bool OnFailed();
  std::uint32_t GetProgress();
  bool IsPackageStage() const { return m_nUpgradeStage == STAGE_PACKAGE; }
  // Set by the comms object's destructor: index steps stop at once.
  void SetShuttingDown() { m_bShuttingDown = 1; }

  // The steps, public for the tests that drive them one by one.
  enum class Mode { kSingle, kGlobal, kOperator };
  void OnMasterVersion(const void* data, std::uint32_t length, Mode mode);
  void OnIndex(const void* data, std::uint32_t length, Mode mode);
  void OnPackage();
  bool ClearGlobalControl(CEncrypt* local);
  void StartPackageTransfer();

  ModuleListEntry* m_pModuleList = nullptr;
  char m_szGlobalFolder[256] = {};
  // Written by the steps and read by GetProgress and the progress
  // notification on other threads, hence atomic.
  std::atomic<std::int32_t> m_nUpgradeStage{STAGE_IDLE};
  UpgradePackage* m_pPackages = nullptr;
  std::int32_t m_nOperatorMasterVersion = 0;
  std::int32_t m_nGlobalMasterVersion = 0;
  std::uint32_t m_nPendingMoves = 0;
  std::uint8_t m_bFilesPending = 0;
  std::atomic<std::uint8_t> m_bTransferFailed{0};
  char* m_pszBaseFolder = nullptr;
  char* m_pszOperatorSection = nullptr;
  char* m_pszGlobalSection = nullptr;
  std::atomic<std::uint32_t> m_nTotalBytes{0};
  std::atomic<std::uint32_t> m_nDoneBytes{0};
  std::atomic<std::int32_t> m_nProgress{0};
  std::atomic<std::uint8_t> m_bShuttingDown{0};
  char m_szGlobalMasterUrl[1024] = {};
  char m_szOperatorMasterUrl[1024] = {};
  // The address of the upgrade's transfer under way, named when it fails.
  char m_szTransferAddress[1024] = {};
  // Set when a run ended while installing packages: the next start fetches
  // the head package again instead of beginning with the master file.
  bool m_bResumePackages = false;

  // A dry run reads the master and index files and decides as a real run
  // does, but saves nothing and fetches no package: what it would install is
  // left in m_vPlanned when it reports 0.
  struct Planned {
    std::string localName, section;
    std::int32_t version;
  };
  bool m_bDryRun = false;
  std::vector<Planned> m_vPlanned;
  // A dry run's scratch copy of "mupinfo.": the steps read and write it
  // instead of the base folder's, so that one step sees what the step before
  // would have recorded. A dry run without one writes nothing at all.
  std::string m_sLocalInfoFile;

 private:
  // Ends the run: the stage returns to idle (so that later completions are
  // the host's again), the queue is dropped unless it is to be resumed, and
  // the host hears `code`.
  void EndRun(std::uint32_t code);
  void FinishRun(bool resume);
  bool ResumesPackages();
  void Report() { EndRun(m_bFilesPending); }
  // Logs "Upgrade failed: " + what + subject and ends the run with 3.
  void Fail(const char* what, const char* subject, bool resume = false);
  bool HaveSettings(const class SettingsScope& a, const class SettingsScope& b);
  // Loads the local info file into `local`: the base folder's, or a dry
  // run's scratch copy.
  void LoadLocalInfo(class SettingsScope& local);
  void Fetch(const char* address);
  void SetStage(std::int32_t stage) { m_nUpgradeStage = stage; }
  void SetProgress(std::int32_t percent);
  void QueuePackage(CEncrypt* remote, const char* indexName, const char* localName, const char* section);

  IUpgradeHost* m_pHost;
};

// The folder, inside "upgrades", that holds the files of one module while
// they wait for a move: a name of its own per local name, so that packages
// of other modules holding a file of the same name never touch it.
bool PendingFolderFor(const char* upgradesFolder, const char* localName, char* out, std::size_t capacity);
