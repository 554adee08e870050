// The upgrade steps driven one completion at a time, with downloads made in
// memory and a host that only records what it is asked.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "settings_store.h"
#include "support/cab_builder.h"
#include "support/pe_fixture.h"
#include "upgrade/CUpgrade.h"

namespace fs = std::filesystem;
using test_support::BuildCabinet;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

namespace {

// One request as the host saw it. An empty localFile means that the data was asked for in memory,
// not in a file.
struct Transfer {
  std::string address, localFile;
};

// Accepts each transfer and never completes one; the test plays the network by calling OnComplete
// or OnFailed itself. The upgrade pointer has to be set before the first completion, because
// RaiseProgress reads the percentage through it.
class FakeHost final : public IUpgradeHost {
 public:
  bool StartWebTransfer(const char* address, const char* localFile) override {
    // A null file name is turned into an empty string, since a std::string must not be built from
    // a null pointer.
    transfers.push_back({address, localFile ? localFile : ""});
    return true;
  }
  // The percentage is read at the moment of the call, as a real host would, so the list shows the
  // value at each notice and not only the last one.
  void RaiseProgress() override { progress.push_back(upgrade->GetProgress()); }
  void ReportDone(std::uint32_t code) override { done.push_back(code); }
  std::uint32_t ReceivedBytes() override { return received; }

  CUpgrade* upgrade = nullptr;
  std::vector<Transfer> transfers;
  std::vector<std::uint32_t> progress, done;
  std::uint32_t received = 0;
};

// Collects log text for as long as it is in scope. The destructor must clear the sink, or later
// messages would go to a dead object. It sets null rather than the sink that was there before, so
// two of these must not overlap. The reference counts do nothing, because the scope alone decides
// the lifetime.
class LogText final : public ILogSink {
 public:
  LogText() { SetLogSink(this); }
  ~LogText() { SetLogSink(nullptr); }
  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override { return 0; }
  std::uint32_t RC_STDCALL AddRef() override { return 0; }
  std::uint32_t RC_STDCALL Release() override { return 0; }
  std::int32_t RC_STDCALL WriteText(std::uint32_t, const char* t) override {
    // Messages are joined without a separator, so a search can span two messages in a row and
    // check their order.
    text += t;
    return 0;
  }
  std::int32_t RC_STDCALL WriteXml(std::uint32_t, IXMLParser*) override { return 0; }
  std::string text;
};

// Holds one upgrade object with its recording host and a temporary base folder. Tests often set
// the stage by hand after a start to reach a later step without playing the ones before it.
class StepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("steps");
    ASSERT_FALSE(dir_.empty());
    host_.upgrade = &up_;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Base() const {
    std::string p = dir_;
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }
  std::string Info() const { return dir_ + "/mupinfo."; }
  // Reads the record from disk again on each call, so it sees what was saved and not what the
  // upgrade object holds in memory. -1 means that the key is absent, which keeps it apart from a
  // stored 0.
  int InfoInt(const std::string& section, const std::string& key) {
    std::string text = ReadFileBytes(Info());
    CSettingsStore s;
    s.Parse(text.data(), text.size());
    return s.GetInt(section.c_str(), key.c_str(), -1);
  }
  // Dates the record an hour back, so that a save shows as a later time
  // (Windows has no inode numbers to tell a rewritten file by).
  fs::file_time_type AgeInfo() const {
    fs::last_write_time(Info(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    // The time is read back instead of returning the value that was set, because a file system may
    // round it and a later comparison for equality would then fail.
    return fs::last_write_time(Info());
  }
  fs::file_time_type InfoTime() const { return fs::last_write_time(Info()); }
  // Runs the step of the current stage on a download of `ini` in a cabinet.
  CUpgrade::Completion Deliver(const std::string& ini) {
    // The member's name plays no part: unpacking to memory takes the first member that has
    // content.
    std::string cab = BuildCabinet({{"f.ini", ini}});
    return up_.OnComplete(cab.data(), static_cast<std::uint32_t>(cab.size()));
  }

  std::string dir_;
  FakeHost host_;
  // Declared after the host, so it is built when the host exists and destroyed while the host is
  // still there.
  CUpgrade up_{&host_};
};

// Follows one object through idle, failed, running and failed again. What a completion means
// depends on that state: idle hands it to the host, and a failure makes the next one count for
// nothing. A new start works even after a failure.
TEST_F(StepsTest, CompletionsAndFailuresGoWhereTheStageSays) {
  EXPECT_EQ(up_.OnComplete("page", 4), CUpgrade::Completion::kForHost);
  EXPECT_FALSE(up_.OnFailed()) << "outside an upgrade the host gets the transfer's own code";
  EXPECT_EQ(up_.OnComplete("page", 4), CUpgrade::Completion::kDropped) << "after a failure";
  up_.StartUpgrade(Base().c_str(), "live", "http://127.0.0.1:1/master.cab");
  ASSERT_EQ(host_.transfers.size(), 1u);
  EXPECT_EQ(host_.transfers[0].address, "http://127.0.0.1:1/master.cab");
  // The master file is fetched into memory; only packages go to a file.
  EXPECT_EQ(host_.transfers[0].localFile, "");
  EXPECT_EQ(up_.m_nUpgradeStage, STAGE_MASTER);
  LogText log;
  EXPECT_TRUE(up_.OnFailed()) << "during an upgrade the host gets 3";
  EXPECT_NE(log.text.find("Upgrade failed: transfer of the master version file failed: "
                          "http://127.0.0.1:1/master.cab\n"),
            std::string::npos)
      << log.text;
  // The cabinet is well formed and would count as news, yet it comes after the failure and is
  // ignored.
  EXPECT_EQ(Deliver("[live]\nversion=3\n"), CUpgrade::Completion::kDropped);
  // OnFailed does not report by itself. Its true result tells the caller to do so, hence no code
  // is recorded here.
  EXPECT_TRUE(host_.done.empty());
}

// The stored version and the downloaded one are compared for difference, not for order, so 4
// against a recorded 5 also goes on to the index. A missing record counts as 1, and an unchanged
// result writes that 1 down. When the index is requested the old number stays, so a run that
// breaks off later does not pass for finished.
TEST_F(StepsTest, MasterVersionDecisions) {
  struct Case {
    const char* label;
    const char* recorded;   // mupinfo content before, "" for none
    const char* master;     // the settings text of the download
    bool cabinet;           // sent in a cabinet, or as it is
    std::size_t transfers;  // after the start's own
    // The codes reported by the end of the step: 0 for nothing to do, 3 for a failure, and an
    // empty list while the run goes on.
    std::vector<std::uint32_t> done;
    int verAfter;
  } cases[] = {
      {"no record, remote 1: unchanged", "", "[live]\nversion=1\nlocation=http://h/i.cab\n", true, 0, {0}, 1},
      {"lower than recorded: changed",
       "[live]\n.ver=5\n",
       "[live]\nversion=4\nlocation=http://h/i.cab\n",
       true,
       1,
       {},
       5},
      // A file that does not speak for this location, or no cabinet at all
      // (an error page), fails the run and records nothing.
      {"no version: fails, nothing written", "", "[live]\nlocation=http://h/i.cab\n", true, 0, {3}, -1},
      {"another section only: fails", "[live]\n.ver=2\n", "[other]\nversion=9\n", true, 0, {3}, 2},
      {"not a cabinet: fails", "", "<html>[live]\nversion=9\n</html>", false, 0, {3}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The rows share one base folder, so the record of the row before has to go first.
    fs::remove(Info());
    if (*c.recorded) WriteFileBytes(Info(), c.recorded);
    FakeHost host;
    CUpgrade up(&host);
    host.upgrade = &up;
    LogText log;
    up.StartUpgrade(Base().c_str(), "live", "http://h/m.cab");
    std::string cab = c.cabinet ? BuildCabinet({{"m.ini", c.master}}) : std::string(c.master);
    up.OnComplete(cab.data(), static_cast<std::uint32_t>(cab.size()));
    // The 1 is the request for the master file, made by the start itself.
    EXPECT_EQ(host.transfers.size(), 1 + c.transfers);
    if (c.transfers) {
      EXPECT_EQ(host.transfers.back().address, "http://h/i.cab");
      EXPECT_EQ(up.m_nUpgradeStage, STAGE_INDEX);
      // Both values come from the completion: 25 while still in the master stage, 50 once the
      // index is requested. The start alone raises none.
      EXPECT_EQ(host.progress, (std::vector<std::uint32_t>{25, 50}));
    }
    EXPECT_EQ(host.done, c.done);
    EXPECT_EQ(InfoInt("live", ".ver"), c.verAfter);
    if (c.done == std::vector<std::uint32_t>{3}) {
      EXPECT_NE(log.text.find("Upgrade failed: "), std::string::npos);
      EXPECT_NE(log.text.find("http://h/m.cab\n"), std::string::npos) << "names the address: " << log.text;
    }
  }
  // No data at all: a failure, before any settings file is touched.
  fs::remove(Info());
  FakeHost host;
  CUpgrade up(&host);
  host.upgrade = &up;
  up.StartUpgrade(Base().c_str(), "live", "http://h/m.cab");
  // In the master stage a completion without data is a failure; in the package stage the same call
  // is the normal one, because the package is already in a file.
  up.OnComplete(nullptr, 0);
  EXPECT_EQ(host.done, (std::vector<std::uint32_t>{3}));
  EXPECT_FALSE(fs::exists(Info()));
}

TEST_F(StepsTest, GlobalAndOperatorMastersSaveOnlyWhatChanged) {
  // The list names the modules the operator keeps for itself. op.dll is marked as globally
  // controlled in the record below, so the global master step has to clear that mark and leave the
  // one of g.dll alone.
  ModuleListEntry entry{"games\\op.dll", nullptr};
  WriteFileBytes(Info(), "[global]\n.ver=4\n[GlobalControlled]\ngames\\op.dll=1\ngames\\g.dll=1\n");
  up_.StartUpgradeEx(Base().c_str(), "op", "http://h/op.cab", "global", "http://h/g.cab", &entry, "games");
  // Aged after the start, so that only the completion that follows can move the time.
  fs::file_time_type before = AgeInfo();
  Deliver("[global]\nversion=4\n");
  ASSERT_EQ(host_.transfers.size(), 2u);
  EXPECT_EQ(host_.transfers[1].address, "http://h/op.cab") << "unchanged: on to the operator location";
  EXPECT_EQ(InfoInt("GlobalControlled", "games\\op.dll"), 0) << "the operator took its module back";
  EXPECT_EQ(InfoInt("GlobalControlled", "games\\g.dll"), 1);
  EXPECT_NE(InfoTime(), before) << "saved, as a mark was cleared";

  // With nothing to clear and an unchanged version nothing is written.
  before = AgeInfo();
  FakeHost host;
  CUpgrade up(&host);
  host.upgrade = &up;
  // The null list leaves no mark to clear, and version 4 is already recorded, so this run has no
  // reason to save.
  up.StartUpgradeEx(Base().c_str(), "op", "http://h/op.cab", "global", "http://h/g.cab", nullptr, "games");
  std::string cab = BuildCabinet({{"m.ini", "[global]\nversion=4\n"}});
  up.OnComplete(cab.data(), static_cast<std::uint32_t>(cab.size()));
  EXPECT_EQ(InfoTime(), before);
  // The run with two locations reports 12 in its first stage where the simple one reports 25, and
  // reaches 50 with the operator's master file.
  EXPECT_EQ(host.progress, (std::vector<std::uint32_t>{12, 50}));

  // Operator master unchanged with packages queued: fetched only when a
  // global section was given.
  WriteFileBytes(Info(), "[op]\n.ver=7\n");
  for (const char* globalSection : {"global", ""}) {
    SCOPED_TRACE(globalSection);
    FakeHost h;
    CUpgrade u(&h);
    h.upgrade = &u;
    u.StartUpgradeEx(Base().c_str(), "op", "http://h/op.cab", globalSection, "http://h/g.cab", nullptr, "games");
    // Queued by hand, as the global index would have left it. The values are given by position, so
    // they follow the order of the fields in UpgradePackage: local name before package name, then
    // version, section, next and size.
    u.m_pPackages =
        new UpgradePackage{"http://h/p/x.dll.cab", "games\\x.dll", "x.dll", 3, "global", nullptr, 10, ""};
    // The start chose its own stage; this one is set afterwards so that the completion is read as
    // the operator's master file.
    u.m_nUpgradeStage = STAGE_OPERATOR_MASTER;
    std::string m = BuildCabinet({{"m.ini", "[op]\nversion=7\n"}});
    u.OnComplete(m.data(), static_cast<std::uint32_t>(m.size()));
    if (*globalSection) {
      ASSERT_EQ(h.transfers.size(), 2u);
      EXPECT_EQ(h.transfers[1].address, "http://h/p/x.dll.cab");
      // The target is the package's bare name plus ".cab" in the upgrades folder; the "games" part
      // of the local name is not used.
      EXPECT_EQ(h.transfers[1].localFile, Base() + "\\upgrades\\x.dll.cab");
      EXPECT_EQ(u.m_nUpgradeStage, STAGE_PACKAGE);
      EXPECT_TRUE(h.done.empty());
    } else {
      // Without a global section the unchanged master ends the run as up to date, even with a
      // package in the queue.
      EXPECT_EQ(h.done, (std::vector<std::uint32_t>{0}));
    }
  }
}

// The step compares each section of the index with the local version. That is the recorded one,
// else 1 for a file on disk, else 0 for a missing one. Differing modules are queued in the order
// of the index, and the first is requested at once.
TEST_F(StepsTest, IndexQueuesWhatDiffersWithItsSizes) {
  WriteFileBytes(dir_ + "/present.dll", "already here");
  LogText log;
  up_.StartUpgrade(Base().c_str(), "live", "http://h/m.cab");
  up_.m_nUpgradeStage = STAGE_INDEX;
  Deliver(
      "[present.dll]\nversion=1\nlocation=http://h/p.cab\n"          // on disk, no record: taken as 1
      "[absent.dll]\nversion=1\nlocation=http://h/a.cab\nsize=70\n"  // missing: queued
      "[sized.dll]\nversion=2\nlocation=http://h/s.cab\ncompressedsize=30\nsize=90\n"
      "[zero.dll]\nversion=0\nlocation=http://h/z.cab\n");  // local 0 = remote 0
  // The assumed version of a file that was merely found on disk is written to the record, so the
  // next run finds it there.
  EXPECT_EQ(InfoInt("live", "present.dll"), 1);
  ASSERT_NE(up_.m_pPackages, nullptr);
  EXPECT_STREQ(up_.m_pPackages->localName, "absent.dll");
  EXPECT_EQ(up_.m_pPackages->size, 70u);
  ASSERT_NE(up_.m_pPackages->next, nullptr);
  EXPECT_STREQ(up_.m_pPackages->next->localName, "sized.dll");
  EXPECT_EQ(up_.m_pPackages->next->size, 30u) << "compressedsize wins";
  EXPECT_EQ(up_.m_pPackages->next->next, nullptr);
  // 70 + 30. The size counted is the one that will be transferred, so compressedsize is preferred
  // where both are given.
  EXPECT_EQ(up_.m_nTotalBytes, 100u);
  EXPECT_EQ(up_.m_nUpgradeStage, STAGE_PACKAGE);
  EXPECT_EQ(host_.transfers.back().address, "http://h/a.cab");
  EXPECT_NE(log.text.find("Need to upgrade: absent.dll\nNeed to upgrade: sized.dll\n"), std::string::npos);
  // The index completion raises 75 while in its own stage and 100 as it moves on to the packages.
  EXPECT_EQ(host_.progress, (std::vector<std::uint32_t>{75, 100}));
  // Percentages of the package stage come from the byte counts.
  host_.received = 35;
  EXPECT_EQ(up_.GetProgress(), 35u);

  // A run whose package transfer failed ends (idle again), and the next
  // start resumes the head package, keeping the old folder; the cleared
  // totals make the percentage read 0.
  EXPECT_TRUE(up_.OnFailed());
  EXPECT_EQ(up_.m_nUpgradeStage, STAGE_IDLE);
  EXPECT_NE(log.text.find("Upgrade failed: transfer of the package of absent.dll failed: http://h/a.cab\n"),
            std::string::npos)
      << log.text;
  // All three arguments differ from the first start and none of them is used: the queue that was
  // left decides the address and the folder. Otherwise the package would be installed under a base
  // it was not chosen for.
  up_.StartUpgrade("elsewhere", "other", "http://h/m2.cab");
  EXPECT_EQ(up_.m_nUpgradeStage, STAGE_PACKAGE);
  EXPECT_EQ(host_.transfers.back().address, "http://h/a.cab");
  EXPECT_STREQ(up_.m_pszBaseFolder, Base().c_str());
  // The host still says 35 bytes were received while the total is zero, so the percentage must not
  // divide by it.
  EXPECT_EQ(up_.GetProgress(), 0u);
}

// The runs follow each other on one object, so anything left over from an earlier run would show
// in the next.
TEST_F(StepsTest, AnEndedRunGivesLaterPagesBackToTheHostAndTheNextStartsClean) {
  // Up to date: reported, then idle.
  up_.StartUpgrade(Base().c_str(), "live", "http://h/m.cab");
  Deliver("[live]\nversion=1\n");
  EXPECT_EQ(host_.done, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(up_.m_nUpgradeStage, STAGE_IDLE);
  // The stage is idle after a reported end, so a page the host fetched for itself is not mistaken
  // for upgrade data.
  EXPECT_EQ(up_.OnComplete("page", 4), CUpgrade::Completion::kForHost);

  // Installing: the last package reported, then idle.
  WriteFileBytes(dir_ + "/one.dll.cab", BuildCabinet({{"one.dll", "new module"}}));
  up_.StartUpgrade(Base().c_str(), "live", "http://h/m.cab");
  up_.m_nUpgradeStage = STAGE_INDEX;
  Deliver("[one.dll]\nversion=4\nlocation=http://h/one.cab\n");
  ASSERT_EQ(up_.m_nUpgradeStage, STAGE_PACKAGE);
  fs::create_directories(dir_ + "/upgrades");
  // Puts the cabinet where the host would have stored the download. It must be there before the
  // completion, which carries no bytes and makes the step open this file.
  fs::rename(dir_ + "/one.dll.cab", dir_ + "/upgrades/one.dll.cab");
  EXPECT_EQ(up_.OnComplete(nullptr, 0), CUpgrade::Completion::kTaken);
  // The host is shared by both runs, so this is one 0 from the run that was up to date and one
  // from the install.
  EXPECT_EQ(host_.done, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(ReadFileBytes(dir_ + "/one.dll"), "new module");
  EXPECT_EQ(up_.m_nUpgradeStage, STAGE_IDLE);
  EXPECT_EQ(up_.OnComplete("page", 4), CUpgrade::Completion::kForHost);

  // A run that failed after the global index queued packages starts again
  // from the global master file without them, so nothing is queued twice.
  up_.StartUpgradeEx(Base().c_str(), "op", "http://h/op.cab", "global", "http://h/g.cab", nullptr, "games");
  up_.m_nUpgradeStage = STAGE_GLOBAL_INDEX;
  Deliver("[ortelan_global\\x.dll]\nversion=2\nlocation=http://h/x.cab\n");
  ASSERT_NE(up_.m_pPackages, nullptr);
  // The global packages are queued but not fetched yet; the operator's files are looked at first.
  EXPECT_EQ(up_.m_nUpgradeStage, STAGE_OPERATOR_MASTER);
  EXPECT_TRUE(up_.OnFailed());
  EXPECT_EQ(up_.m_nUpgradeStage, STAGE_IDLE);
  // A failure in the package stage leaves a queue that is complete and can be resumed. Here the
  // operator's part was still to come, so the queue is dropped and both locations are read again.
  up_.StartUpgradeEx(Base().c_str(), "op", "http://h/op.cab", "global", "http://h/g.cab", nullptr, "games");
  EXPECT_EQ(host_.transfers.back().address, "http://h/g.cab");
  EXPECT_EQ(up_.m_pPackages, nullptr);
}

// A module whose cabinet path cannot be built must end the run with code 3. If it were only
// skipped, no transfer would start, no completion would ever come, and the host would wait for
// good.
TEST_F(StepsTest, APackageWhosePathsDoNotFitFailsTheRunInsteadOfStalling) {
  // Written under a base that exists, so that the index step can record.
  std::string base = Base() + "\\" + std::string(200, 'b') + "\\" + std::string(200, 'c') + "\\" +
                     std::string(200, 'd') + "\\" + std::string(200, 'e');
  fs::create_directories(dir_ + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/" +
                         std::string(200, 'd') + "/" + std::string(200, 'e'));
  // The module's own path fits; with "\\upgrades\\" and ".cab" its
  // cabinet's does not.
  std::string name(1014 - base.size(), 'm');
  // File systems commonly allow 255 characters for one name, so the length of the whole path is
  // what fails here and not the single name.
  ASSERT_LT(name.size(), 256u);
  up_.StartUpgrade(base.c_str(), "live", "http://h/m.cab");
  up_.m_nUpgradeStage = STAGE_INDEX;
  LogText log;
  Deliver("[" + name + "]\nversion=3\nlocation=http://h/p.cab\n");
  EXPECT_EQ(host_.done, (std::vector<std::uint32_t>{3}));
  EXPECT_NE(log.text.find("Upgrade failed: package paths too long, not installed: " + name + "\n"),
            std::string::npos);
  EXPECT_EQ(host_.transfers.size(), 1u) << "no package transfer";
  EXPECT_EQ(up_.m_nUpgradeStage, STAGE_IDLE);

  // Short names level by level, so that the cleanup walks paths that fit in
  // MAX_PATH (Wine cannot walk the long ones even in their \\?\ form).
  std::string at = dir_;
  for (char c : {'b', 'c', 'd', 'e'}) {
    // Each rename is done from the outside in, and the path then follows the new short name, so
    // the next level is found under its renamed parent.
    fs::rename(at + "/" + std::string(200, c), at + "/" + c);
    at += std::string("/") + c;
  }
}

// The master and index files are still requested, since the decisions depend on them. Only the
// package transfers, the upgrades folder and the changes to the record are left out, and the
// chosen modules go to m_vPlanned instead.
TEST_F(StepsTest, ADryRunDecidesButWritesAndFetchesNothing) {
  WriteFileBytes(Info(), "[live]\n.ver=2\nkept.dll=3\n");
  WriteFileBytes(dir_ + "/ondisk.dll", "on disk, not recorded");
  // The whole content is kept for a byte comparison, which would also show a rewrite that changed
  // only the layout.
  std::string before = ReadFileBytes(Info());
  // Set before the start, so that the flag covers the run from its first step.
  up_.m_bDryRun = true;
  up_.StartUpgrade(Base().c_str(), "live", "http://h/m.cab");
  Deliver("[live]\nversion=3\nlocation=http://h/i.cab\n");
  ASSERT_EQ(host_.transfers.back().address, "http://h/i.cab");
  Deliver(
      "[kept.dll]\nversion=3\nlocation=http://h/k.cab\n"
      "[ondisk.dll]\nversion=1\nlocation=http://h/o.cab\n"
      "[new.dll]\nversion=4\nlocation=http://h/n.cab\n");
  EXPECT_EQ(host_.done, (std::vector<std::uint32_t>{0}));
  // kept.dll matches its record and ondisk.dll counts as 1 because the file exists, which leaves
  // new.dll. The run then ends with 0, as there is nothing to wait for.
  ASSERT_EQ(up_.m_vPlanned.size(), 1u);
  EXPECT_EQ(up_.m_vPlanned[0].localName, "new.dll");
  EXPECT_EQ(up_.m_vPlanned[0].version, 4);
  EXPECT_EQ(host_.transfers.size(), 2u) << "no package fetched";
  EXPECT_EQ(ReadFileBytes(Info()), before);
  EXPECT_FALSE(fs::exists(dir_ + "/upgrades"));

  // With a scratch copy each step sees what the one before recorded: the
  // operator index skips what the global index has just marked as governed
  // by the global location, as a real run would.
  fs::create_directories(dir_ + "/scratch");
  FakeHost host;
  CUpgrade up(&host);
  host.upgrade = &up;
  up.m_bDryRun = true;
  // The run now records its findings in this file, in a folder made above, while the base folder
  // stays the real one.
  up.m_sLocalInfoFile = Base() + "\\scratch\\info";
  up.StartUpgradeEx(Base().c_str(), "op", "http://h/op.cab", "global", "http://h/g.cab", nullptr, "games");
  up.m_nUpgradeStage = STAGE_GLOBAL_INDEX;
  std::string cab = BuildCabinet({{"i.ini", "[ortelan_global\\x.dll]\nversion=2\nlocation=http://h/x.cab\n"}});
  up.OnComplete(cab.data(), static_cast<std::uint32_t>(cab.size()));
  up.m_nUpgradeStage = STAGE_OPERATOR_INDEX;
  cab = BuildCabinet({{"i.ini",
                       "[games\\x.dll]\nversion=7\nlocation=http://h/x7.cab\n"
                       "[games\\y.dll]\nversion=7\nlocation=http://h/y.cab\n"}});
  up.OnComplete(cab.data(), static_cast<std::uint32_t>(cab.size()));
  EXPECT_EQ(host.done, (std::vector<std::uint32_t>{0}));
  ASSERT_EQ(up.m_vPlanned.size(), 2u);
  // Only the entry of the global index is planned for x.dll, with its section "global". Version 7
  // from the operator's index is passed over because the mark was found in the scratch copy.
  EXPECT_EQ(up.m_vPlanned[0].localName, "games\\x.dll");
  EXPECT_EQ(up.m_vPlanned[0].section, "global");
  EXPECT_EQ(up.m_vPlanned[1].localName, "games\\y.dll");
  EXPECT_EQ(ReadFileBytes(Info()), before) << "the real file is untouched";
}

// Once shutdown is set, a completion changes nothing the host or the disk could see. The one
// transfer counted is the start's own, made before the flag.
TEST_F(StepsTest, ShuttingDownStopsTheIndexWithoutReportOrSave) {
  up_.StartUpgrade(Base().c_str(), "live", "http://h/m.cab");
  up_.m_nUpgradeStage = STAGE_INDEX;
  up_.SetShuttingDown();
  Deliver("[a.dll]\nversion=3\nlocation=http://h/a.cab\n");
  EXPECT_TRUE(host_.done.empty());
  EXPECT_EQ(up_.m_pPackages, nullptr);
  EXPECT_FALSE(fs::exists(Info()));
  EXPECT_EQ(host_.transfers.size(), 1u);
  // Nor does any other step start a transfer any more.
  up_.m_nUpgradeStage = STAGE_MASTER;
  Deliver("[live]\nversion=9\nlocation=http://h/i.cab\n");
  EXPECT_EQ(host_.transfers.size(), 1u);
}

// The placeholder folder in the index names is replaced by "games" without regard to case. Modules
// the operator does not keep are then marked as globally controlled, whether or not they need an
// update.
TEST_F(StepsTest, GlobalIndexMarksModulesAndMovesTheGlobalVersionWhenNothingIsQueued) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Linux only: the PE fixtures are made by running the MinGW tools, which a Windows test cannot start";
#endif
  fs::create_directories(dir_ + "/games");
  // The version text in the file is "1.0.A" and the index says "1.0.a". They count as equal, so
  // x.dll is not queued although version=9 differs from what is recorded.
  ASSERT_TRUE(test_support::MakeVersionedPe(dir_ + "/games/x.dll", {"1.0.A"}));
  // Written in capitals to show that the operator's list is matched without regard to case as
  // well.
  ModuleListEntry entry{"GAMES\\op.dll", nullptr};
  WriteFileBytes(Info(), "[GlobalControlled]\nold.dll=1\n");
  up_.StartUpgradeEx(Base().c_str(), "op", "http://h/op.cab", "global", "http://h/g.cab", &entry, "games");
  // Normally the global master step leaves this number here. It is written as .ver only because no
  // global package is waiting; with a package queued the new version would not be in place yet.
  up_.m_nGlobalMasterVersion = 6;
  up_.m_nUpgradeStage = STAGE_GLOBAL_INDEX;
  Deliver(
      "[ortelan_global\\x.dll]\nversion=9\nBinaryVersion=1.0.a\nlocation=http://h/x.cab\n"
      "[ORTELAN_GLOBAL\\op.dll]\nversion=9\nlocation=http://h/op.cab\n");
  EXPECT_EQ(up_.m_pPackages, nullptr) << "x.dll's version text matches; op.dll is the operator's";
  EXPECT_EQ(InfoInt("GlobalControlled", "games\\x.dll"), 1);
  EXPECT_EQ(InfoInt("GlobalControlled", "games\\op.dll"), -1);
  EXPECT_EQ(InfoInt("GlobalControlled", "old.dll"), -1) << "rebuilt from this index";
  EXPECT_EQ(InfoInt("global", ".ver"), 6);
  EXPECT_EQ(host_.transfers.back().address, "http://h/op.cab");
  EXPECT_EQ(up_.m_nUpgradeStage, STAGE_OPERATOR_MASTER);

  // The operator index skips what the global location governs; a differing
  // version text queues the module whatever its recorded version.
  up_.m_nUpgradeStage = STAGE_OPERATOR_INDEX;
  Deliver(
      "[games\\x.dll]\nversion=1\nlocation=http://h/x2.cab\n"
      "[games\\y.dll]\nversion=1\nBinaryVersion=2.0\nlocation=http://h/y.cab\n");
  ASSERT_NE(up_.m_pPackages, nullptr);
  EXPECT_STREQ(up_.m_pPackages->localName, "games\\y.dll");
  // The package name is the last part of the local name, and the section is the location the
  // module came from.
  EXPECT_STREQ(up_.m_pPackages->packageName, "y.dll");
  EXPECT_STREQ(up_.m_pPackages->section, "op");
  EXPECT_EQ(up_.m_pPackages->next, nullptr);
}

// The folder name is dropped as a whole when it is too long, because a shortened one would name
// some other folder. The placeholder is then replaced by nothing, "ortelan_global\x.dll" becomes
// "\x.dll", and the leading backslash gets the module refused.
TEST_F(StepsTest, AGlobalFolderNameThatDoesNotFitIsNeverCut) {
  LogText log;
  std::string longName(300, 'g');
  up_.StartUpgradeEx(Base().c_str(), "op", "http://h/op.cab", "global", "http://h/g.cab", nullptr,
                     longName.c_str());
  EXPECT_STREQ(up_.m_szGlobalFolder, "");
  up_.m_nUpgradeStage = STAGE_GLOBAL_INDEX;
  Deliver("[ortelan_global\\x.dll]\nversion=2\nlocation=http://h/x.cab\n");
  EXPECT_EQ(up_.m_pPackages, nullptr);
  EXPECT_NE(log.text.find("Skipping module with a name outside the base folder: \\x.dll\n"), std::string::npos);
}

// A local name is flattened into a single folder name by writing the backslash as %5C. A percent
// sign in the name itself has to be changed as well, or the third name would end up in the folder
// of the first.
TEST(PendingFolder, DistinctLocalNamesGetDistinctFolders) {
  char a[260], b[260], c[260];
  ASSERT_TRUE(PendingFolderFor("C:\\g\\upgrades", "a\\client.dll", a, sizeof a));
  ASSERT_TRUE(PendingFolderFor("C:\\g\\upgrades", "b\\client.dll", b, sizeof b));
  ASSERT_TRUE(PendingFolderFor("C:\\g\\upgrades", "a%5Cclient.dll", c, sizeof c));
  EXPECT_STREQ(a, "C:\\g\\upgrades\\a%5Cclient.dll");
  EXPECT_STRNE(a, b);
  EXPECT_STRNE(a, c);
  char small[16];
  // The full text has 13 + 1 + 14 characters and needs 29 bytes with its terminator. With 16 the
  // call fails instead of returning a cut path that another module could share.
  EXPECT_FALSE(PendingFolderFor("C:\\g\\upgrades", "a\\client.dll", small, sizeof small));
}

}  // namespace
