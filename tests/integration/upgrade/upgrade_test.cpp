// Whole upgrades against nginx on loopback, serving `relay pack` output and
// hand-made cabinets, through the module's own web transfer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cab_builder.h"
#include "support/file_holder.h"
#include "support/nginx_server.h"
#include "support/pe_fixture.h"
#include "upgrade_rig.h"

namespace fs = std::filesystem;
using test_support::BuildCabinet;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;
using namespace upgrade_test;

namespace {

using Holder = test_support::FileHolder;  // keeps a file mapped, as a running host keeps a module

// Counts occurrences of the text, not log lines, resuming one character past the last hit. The log
// is never cleared during a test, so the results are running totals: 2 after a first install of
// two modules, 3 after one more package is fetched.
int CountPackageRequests(const std::string& log) {
  int n = 0;
  for (std::size_t at = log.find("/packages/"); at != std::string::npos; at = log.find("/packages/", at + 1)) ++n;
  return n;
}

// Gives a test its own temporary tree and its own nginx. `www` is the document root, `src` and
// `gsrc` hold what gets packed for the operator and the global location, and `client` is the base
// folder that upgrades write to. Nothing carries over from one test to the next, so a first
// install meets an empty `client`.
class UpgradeTest : public ::testing::Test {
 protected:
  // The folders are made before the server is constructed, because its document root is one of
  // them.
  void SetUp() override {
    dir_ = test_support::MakeTempDir("upgrade");
    ASSERT_FALSE(dir_.empty());
    for (const char* d : {"www", "src", "client", "gsrc"}) fs::create_directories(dir_ + "/" + d);
    rc_test::NginxOptions options;
    options.root = dir_ + "/www";
    nginx_ = std::make_unique<rc_test::NginxServer>(options);
  }
  // The server goes first, so that its document root is not deleted under a running nginx.
  void TearDown() override {
    nginx_.reset();
    fs::remove_all(dir_);
  }
  // Publishes SOURCE under /NAME as section NAME.
  void Publish(const std::string& source, const std::string& name, const std::string& extra = "") {
    // Packing again into the same output folder continues its version numbers. The tests count on
    // a first publish giving version 2 and the next one, after a change, giving 3, while a module
    // whose content stayed the same keeps its old number.
    ASSERT_EQ(RunRelay("pack --section " + name + " --base-url " + nginx_->HttpUrl("/" + name) + " " + extra +
                       " '" + dir_ + "/" + source + "' '" + dir_ + "/www/" + name + "'"),
              0);
  }
  // The module is handed its base in the Windows form, while ClientFile gives the same folder with
  // slashes for the test's own reads and writes.
  std::string Client() const { return Win(dir_ + "/client"); }
  std::string ClientFile(const std::string& rel) const { return dir_ + "/client/" + rel; }
  // Parses the file anew at the call, so the result is a snapshot: call it again after a run to
  // see what the run recorded. A key that is not there reads as -1 through GetInt.
  Settings Info() { return Settings(dir_ + "/client/mupinfo."); }
  // The record of files that wait for a move, one section per module, named by the module's path
  // below the base. With nothing waiting it has 0 sections.
  Settings Pending() { return Settings(dir_ + "/client/needmove."); }
  // Starts one run and takes exactly one completion code: 0 for installed or up to date, 1 when a
  // file in use waits for a move, 3 for a failure, -1 if nothing is reported within 30 seconds.
  // Codes queue up in the rig, so a start whose code is not taken would hand its result to the
  // next wait.
  int Run(UpgradeRig& rig, const std::string& section) {
    rig.upgrade.StartUpgrade(Client().c_str(), section.c_str(),
                             nginx_->HttpUrl("/" + section + "/master.cab").c_str());
    return rig.WaitDone();
  }

  std::string dir_;
  std::unique_ptr<rc_test::NginxServer> nginx_;
};

// Follows one client through install, a run with nothing to do, and a run with one changed module.
// The same rig is used throughout, which also shows that a finished run leaves nothing behind that
// disturbs the next.
TEST_F(UpgradeTest, SingleLocationInstallsThenFetchesOnlyWhatChanged) {
  fs::create_directories(dir_ + "/src/data");
  ASSERT_TRUE(test_support::MakeVersionedPe(dir_ + "/src/client.dll", {"2.0.0.1"}));
  WriteFileBytes(dir_ + "/src/data/maps.bin", std::string(300000, 'm'));
  Publish("src", "live");

  UpgradeRig rig;
  ASSERT_EQ(Run(rig, "live"), 0);
  // Two packages give four reports, a quarter of 100 apart. TakeProgress empties the list, so it
  // has to be called before another run adds its own values.
  EXPECT_EQ(rig.TakeProgress(), (std::vector<std::uint32_t>{25, 50, 75, 100}));
  EXPECT_EQ(ReadFileBytes(ClientFile("client.dll")), ReadFileBytes(dir_ + "/src/client.dll"));
  EXPECT_EQ(ReadFileBytes(ClientFile("data/maps.bin")), ReadFileBytes(dir_ + "/src/data/maps.bin"));
  // `.ver` is the version of the whole location, the other keys are those of single modules.
  // Module keys use backslashes even where the file on disk is reached with slashes.
  EXPECT_EQ(Info().GetInt("live", ".ver"), 2);
  EXPECT_EQ(Info().GetInt("live", "client.dll"), 2);
  EXPECT_EQ(Info().GetInt("live", "data\\maps.bin"), 2);
  EXPECT_EQ(rig.upgrade.GetProgress(), 100u) << "both packages done";
  EXPECT_TRUE(fs::is_empty(dir_ + "/client/upgrades")) << "installed packages leave no folder behind";
  EXPECT_EQ(CountPackageRequests(nginx_->AccessLog()), 2);
  // A run that has ended leaves later transfers to the host (the rig's 100).
  WriteFileBytes(dir_ + "/www/page.html", "a page of the host");
  // This transfer goes through the same rig callbacks as a package would. The 100 comes from
  // OnComplete only when the upgrade answers kForHost, so it proves that the finished run no
  // longer claims transfers.
  ASSERT_TRUE(rig.StartWebTransfer(nginx_->HttpUrl("/page.html").c_str(), nullptr));
  EXPECT_EQ(rig.WaitDone(), 100) << "after an install run";

  ASSERT_EQ(Run(rig, "live"), 0);
  EXPECT_EQ(CountPackageRequests(nginx_->AccessLog()), 2) << "nothing changed, nothing fetched";
  ASSERT_TRUE(rig.StartWebTransfer(nginx_->HttpUrl("/page.html").c_str(), nullptr));
  EXPECT_EQ(rig.WaitDone(), 100) << "after an up-to-date run";

  // The new content has the same length as the old, so a comparison by size could not tell that
  // the module changed.
  WriteFileBytes(dir_ + "/src/data/maps.bin", std::string(300000, 'n'));
  Publish("src", "live");
  ASSERT_EQ(Run(rig, "live"), 0);
  std::string log = nginx_->AccessLog();
  EXPECT_EQ(CountPackageRequests(log), 3);
  // The first and the last hit differ only if this address was requested twice. Together with the
  // total of 3 it shows that the extra request was for maps.bin and not for client.dll.
  EXPECT_NE(log.find("/live/packages/data/maps.bin.cab"), log.rfind("/live/packages/data/maps.bin.cab"));
  EXPECT_EQ(ReadFileBytes(ClientFile("data/maps.bin")), std::string(300000, 'n'));
  // The changed module takes the new location version 3, and the untouched one stays at 2 although
  // the location as a whole moves on to 3.
  EXPECT_EQ(Info().GetInt("live", "data\\maps.bin"), 3);
  EXPECT_EQ(Info().GetInt("live", "client.dll"), 2);
  EXPECT_EQ(Info().GetInt("live", ".ver"), 3);
}

// Two modules share the file name client.dll in different folders. If waiting files were kept by
// file name alone, b's package could overwrite the copy of a that waits, so the contents are all
// different digits to tell them apart.
TEST_F(UpgradeTest, FileInUseWaitsForAMoveAndSurvivesAnotherModuleOfTheSameName) {
  fs::create_directories(dir_ + "/src/a");
  fs::create_directories(dir_ + "/src/b");
  WriteFileBytes(dir_ + "/src/a/client.dll", std::string(5000, '1'));
  WriteFileBytes(dir_ + "/src/b/client.dll", std::string(5000, '2'));
  Publish("src", "live");
  UpgradeRig rig;
  ASSERT_EQ(Run(rig, "live"), 0);

  WriteFileBytes(dir_ + "/src/a/client.dll", std::string(5000, '3'));
  WriteFileBytes(dir_ + "/src/b/client.dll", std::string(5000, '4'));
  Publish("src", "live");
  // Taken only after the first run, since the file must exist to be mapped. Only a's file is held:
  // the run has to install b and still end with 1 for a.
  Holder host(ClientFile("a/client.dll"));
  ASSERT_TRUE(host.ok());
  UpgradeRig second;
  ASSERT_EQ(Run(second, "live"), 1);
  EXPECT_EQ(ReadFileBytes(ClientFile("a/client.dll")), std::string(5000, '1')) << "in use: not replaced";
  EXPECT_EQ(ReadFileBytes(ClientFile("b/client.dll")), std::string(5000, '4'));
  // The record is read once and `from` is kept, because the third run below removes the record and
  // the test must still know which file should have gone with it.
  Settings pending = Pending();
  std::string from = pending.Get("a\\client.dll", "from");
  EXPECT_EQ(pending.Get("a\\client.dll", "to"), Win(ClientFile("a/client.dll")));
  // `.ver` is the module's own version and `packagever` that of its location. Here both are 3.
  // They can differ, as in a location at version 5 that lists a module at version 3.
  EXPECT_EQ(pending.GetInt("a\\client.dll", ".ver"), 3);
  EXPECT_EQ(pending.Get("a\\client.dll", "section"), "live");
  EXPECT_EQ(pending.GetInt("a\\client.dll", "packagever"), 3);
  // The waiting file is a's new version, untouched by b's package.
  std::string fromPosix = from;
  // The record stores the Windows form of the path, and the filesystem calls here need slashes.
  std::replace(fromPosix.begin(), fromPosix.end(), '\\', '/');
  EXPECT_EQ(ReadFileBytes(fromPosix), std::string(5000, '3')) << from;
  // Module versions advance one by one: b is already at 3 while a and the location stay at 2.
  EXPECT_EQ(Info().GetInt("live", ".ver"), 2) << "a package of the location still waits";
  EXPECT_EQ(Info().GetInt("live", "a\\client.dll"), 2);
  EXPECT_EQ(Info().GetInt("live", "b\\client.dll"), 3);

  // A later package of the same module that installs removes the stale
  // record and its waiting file.
  host.Release();
  // With the file released, a's package can install directly, so the run ends with 0 and there is
  // no longer a reason for the older waiting copy. Moving that copy later would put version 3 back
  // over the newer file.
  WriteFileBytes(dir_ + "/src/a/client.dll", std::string(5000, '5'));
  Publish("src", "live");
  UpgradeRig third;
  ASSERT_EQ(Run(third, "live"), 0);
  EXPECT_EQ(ReadFileBytes(ClientFile("a/client.dll")), std::string(5000, '5'));
  EXPECT_EQ(Pending().Sections(), 0);
  EXPECT_FALSE(fs::exists(fromPosix));
  EXPECT_TRUE(fs::is_empty(dir_ + "/client/upgrades")) << "the waiting module's folder went with it";
}

// Covers the other way out of a pending state: the move is made by the separate `finish-pending`
// command and not by another upgrade. The command exits with 1 while something could not be moved
// and with 0 once nothing is left.
TEST_F(UpgradeTest, FinishPendingMovesWhatWaitedOnceTheHostHasGone) {
  WriteFileBytes(dir_ + "/src/host.dll", std::string(5000, 'a'));
  WriteFileBytes(dir_ + "/src/other.dll", std::string(5000, 'b'));
  Publish("src", "live");
  UpgradeRig rig;
  ASSERT_EQ(Run(rig, "live"), 0);
  WriteFileBytes(dir_ + "/src/host.dll", std::string(5000, 'c'));
  Publish("src", "live");
  std::string finish = "finish-pending --base '" + dir_ + "/client'";
  {
    // Held until the end of the block, so both the upgrade and the first finish-pending meet the
    // file in use. The second finish-pending runs after the mapping is gone.
    Holder host(ClientFile("host.dll"));
    ASSERT_TRUE(host.ok());
    UpgradeRig second;
    ASSERT_EQ(Run(second, "live"), 1);
    EXPECT_EQ(RunRelay(finish), 1) << "the host still has it";
    // An attempt that fails keeps the record, otherwise the later call would have nothing to work
    // from.
    EXPECT_EQ(Pending().GetInt("host.dll", ".ver"), 3);
  }
  EXPECT_EQ(Info().GetInt("live", ".ver"), 2);
  EXPECT_EQ(RunRelay(finish), 0);
  EXPECT_EQ(ReadFileBytes(ClientFile("host.dll")), std::string(5000, 'c'));
  // Finishing the move also completes the bookkeeping that the upgrade had held back: the module
  // goes from 2 to 3, and so does the location, as this was its last waiting package.
  EXPECT_EQ(Info().GetInt("live", "host.dll"), 3);
  EXPECT_EQ(Info().GetInt("live", ".ver"), 3);
  EXPECT_EQ(Pending().Sections(), 0);
  EXPECT_TRUE(fs::is_empty(dir_ + "/client/upgrades")) << "the waiting module's folder went with it";
  EXPECT_EQ(RunRelay(finish), 0) << "nothing left to do";

  // A record that points outside the client's folders is never acted on.
  WriteFileBytes(dir_ + "/client/needmove.", "[host.dll]\nfrom=/etc/hostname\nto=" + Win(ClientFile("host.dll")) +
                                                 "\n.ver=9\nsection=live\npackagever=9\n");
  // Only the source of this record lies outside; its target is the client's real host.dll, so
  // looking at the target alone would not catch it. The version staying at 3 instead of the
  // recorded 9 shows that the record was not applied even in part.
  EXPECT_EQ(RunRelay(finish), 1);
  EXPECT_EQ(ReadFileBytes(ClientFile("host.dll")), std::string(5000, 'c'));
  EXPECT_EQ(Info().GetInt("live", "host.dll"), 3);
}

// One rig is used for all three runs on purpose: the packages still to be done live in its
// CUpgrade, and a new rig would have to start from the master file again.
TEST_F(UpgradeTest, FailedOrMismatchedPackagesInstallNothingAndANewStartResumesThem) {
  WriteFileBytes(dir_ + "/src/m.dll", std::string(20000, 'M'));
  Publish("src", "live");
  std::string cab = dir_ + "/www/live/packages/m.dll.cab";
  // Kept so that the published package can be put back byte for byte; its checksum in the index
  // still matches then.
  std::string good = ReadFileBytes(cab);

  // Another valid cabinet in place of the published one.
  WriteFileBytes(dir_ + "/gsrc/m.dll", "forged module");
  // The replacement unpacks without error and holds a member of the right name, so nothing but the
  // checksum from the index can tell it from the published package.
  ASSERT_TRUE(test_support::GcabCreate(dir_ + "/gsrc", cab, {"m.dll"}));
  UpgradeRig rig;
  LogCapture log;
  ASSERT_EQ(Run(rig, "live"), 3);
  EXPECT_NE(log.Text().find("Package checksum mismatch, not installed: m.dll\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(ClientFile("m.dll")));
  EXPECT_FALSE(fs::exists(ClientFile("upgrades/m.dll.cab")));
  // The list outlives the failed run. This is what lets the next StartUpgrade go straight to the
  // package.
  ASSERT_NE(rig.upgrade.m_pPackages, nullptr);

  // The package is gone from the server: the transfer fails.
  fs::remove(cab);
  ASSERT_EQ(Run(rig, "live"), 3);
  EXPECT_FALSE(fs::exists(ClientFile("m.dll")));

  WriteFileBytes(cab, good);
  // Remembering the log's length limits the check below to the last run, since the first run did
  // fetch master.cab.
  std::size_t before = nginx_->AccessLog().size();
  ASSERT_EQ(Run(rig, "live"), 0);
  EXPECT_EQ(nginx_->AccessLog().substr(before).find("master.cab"), std::string::npos) << "resumed the package";
  EXPECT_EQ(ReadFileBytes(ClientFile("m.dll")), std::string(20000, 'M'));
  EXPECT_EQ(Info().GetInt("live", "m.dll"), 2);
  EXPECT_EQ(Info().GetInt("live", ".ver"), 2);
}

// Hand-made locations: settings texts in stored cabinets.
void PublishByHand(const std::string& root, const std::string& section, const std::string& base,
                   const std::string& indexText) {
  // The master file gives the location version 5 and the address of the index, and INDEXTEXT lists
  // the modules with versions of their own. BASE must be the address under which nginx serves
  // ROOT, or the index would not be found.
  fs::create_directories(root);
  WriteFileBytes(root + "/master.cab",
                 BuildCabinet({{"m.ini", "[" + section + "]\nversion=5\nlocation=" + base + "/index.cab\n"}}));
  WriteFileBytes(root + "/index.cab", BuildCabinet({{"i.ini", indexText}}));
}

// The bad entries come before the good one in the index, so installing ok.dll shows that a refused
// entry is skipped and the list is read on. The run still ends with 0.
TEST_F(UpgradeTest, HostileDownloadsEndAsTheyShould) {
  std::string root = dir_ + "/www/bad", base = nginx_->HttpUrl("/bad");
  // Made here because ok.cab is written before PublishByHand would create the folder.
  fs::create_directories(root);
  WriteFileBytes(root + "/ok.cab", BuildCabinet({{"ok.dll", "fine"}}));
  // Both entries with bad names point to a cabinet that exists and unpacks, so the name alone has
  // to be the reason for leaving them out. For file.dll it is the other way round: a plain name
  // with an address of the wrong scheme.
  PublishByHand(root, "bad", base,
                "[..\\evil.dll]\nversion=3\nlocation=" + base +
                    "/ok.cab\n"
                    "[C:\\evil.dll]\nversion=3\nlocation=" +
                    base +
                    "/ok.cab\n"
                    "[file.dll]\nversion=3\nlocation=file:///etc/passwd\n"
                    "[ok.dll]\nversion=3\nlocation=" +
                    base + "/ok.cab\n");
  UpgradeRig rig;
  LogCapture log;
  ASSERT_EQ(Run(rig, "bad"), 0);
  std::string text = log.Text();
  EXPECT_NE(text.find("Skipping module with a name outside the base folder: ..\\evil.dll\n"), std::string::npos);
  EXPECT_NE(text.find("Skipping module with a name outside the base folder: C:\\evil.dll\n"), std::string::npos);
  EXPECT_NE(text.find("Skipping module whose package address is not http or https: file.dll\n"),
            std::string::npos);
  EXPECT_NE(text.find("Need to upgrade: ok.dll\n"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(ClientFile("ok.dll")), "fine");
  // The base is `client`, so one step up from it is the test's own folder, where a followed
  // `..\evil.dll` would appear.
  EXPECT_FALSE(fs::exists(dir_ + "/evil.dll"));

  // A master file that is no cabinet, or that lacks the section asked for,
  // fails the run and records nothing.
  std::string infoBefore = ReadFileBytes(ClientFile("mupinfo."));
  for (const std::string& master :
       {std::string("<html><body>Welcome</body></html>"), BuildCabinet({{"m.ini", "[other]\nversion=9\n"}})}) {
    WriteFileBytes(root + "/master.cab", master);
    // A new rig for each master file, so that nothing kept from a failed run can be resumed in
    // place of reading the master.
    UpgradeRig other;
    // Takes the module's log over from `log`, whose text was copied above. Its destructor then
    // leaves no sink set.
    LogCapture failed;
    ASSERT_EQ(Run(other, "bad"), 3);
    EXPECT_EQ(ReadFileBytes(ClientFile("mupinfo.")), infoBefore);
    EXPECT_NE(failed.Text().find("Upgrade failed: "), std::string::npos);
    EXPECT_NE(failed.Text().find(nginx_->HttpUrl("/bad/master.cab") + "\n"), std::string::npos) << failed.Text();
  }
}

// The first data block's checksum, at the offset the first folder names
// (the cabinets here carry no reserved areas).
void BreakFirstChecksum(std::string* cab) {
  // A cabinet header without reserved areas is 36 bytes, and the first folder entry behind it
  // starts with the little-endian offset of its first data block: bytes 42 00 00 in hexadecimal
  // give 66. Three bytes are enough below 16 MiB. The casts stop a byte of 80 or more from being
  // sign-extended. A data block begins with its checksum, and an XOR with a value other than 0 is
  // certain to change it.
  auto at = static_cast<std::size_t>(static_cast<unsigned char>((*cab)[36]) |
                                     static_cast<unsigned char>((*cab)[37]) << 8 |
                                     static_cast<unsigned char>((*cab)[38]) << 16);
  (*cab)[at] = static_cast<char>((*cab)[at] ^ 0x5a);
}

TEST_F(UpgradeTest, ADamagedPackageInstallsNothingAndFailsTheRun) {
  // The module's new version: big enough for several data blocks, and not
  // compressible to almost nothing.
  std::string module;
  // A fixed start value makes the same module on each run. The arithmetic is unsigned and wraps at
  // 32 bits by definition.
  std::uint32_t x = 12345;
  // The top byte is used because the low bits of such a generator repeat after short periods and
  // would compress well. Cabinet blocks hold at most 32768 bytes unpacked, so 200000 bytes need 7
  // of them.
  for (int i = 0; i < 200000; ++i) module += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  WriteFileBytes(dir_ + "/gsrc/m.dll", module);
  ASSERT_TRUE(test_support::GcabCreate(dir_ + "/gsrc", dir_ + "/good.cab", {"m.dll"}));
  std::string good = ReadFileBytes(dir_ + "/good.cab");
  test_support::CabOptions lzx;
  // The low bits select the method, 3 for LZX, and the bits from 8 up give the window as a power
  // of two, here 2 to the 16th or 64 KiB. The value is 0x1003.
  lzx.compType = 3 | (16 << 8);

  struct Case {
    const char* label;
    std::string cabinet;
  };
  // The cuts end at different depths, so some of the module may be unpacked before the end is
  // missed. Even at 99 percent the result must count as a failure and not as a shorter module.
  std::vector<Case> cases;
  for (int percent : {10, 50, 90, 99})
    cases.push_back({"cut", good.substr(0, good.size() * static_cast<std::size_t>(percent) / 100)});
  // Works on a copy, since the undamaged cabinet is installed at the end of the test.
  std::string badSum = good;
  BreakFirstChecksum(&badSum);
  cases.push_back({"a block checksum wrong", badSum});
  cases.push_back({"LZX", BuildCabinet({{"m.dll", "module"}}, lzx)});
  // The module itself is present and in order here. One bad member has to fail the package as a
  // whole, or m.dll would be installed from it.
  cases.push_back(
      {"a member that leaves the folder", BuildCabinet({{"m.dll", "x"}, {"..\\..\\evil.dll", "evil"}})});
  cases.push_back({"no member of the module's name", BuildCabinet({{"other.dll", "x"}})});

  std::string root = dir_ + "/www/bad", base = nginx_->HttpUrl("/bad");
  // The index names no sha256, as a location not made by relay pack.
  PublishByHand(root, "bad", base, "[m.dll]\nversion=3\nlocation=" + base + "/m.cab\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.label) + " #" + std::to_string(i));
    // Puts the client back to version 2 before a case. The index offers 3, so the package is
    // really fetched, and the old content makes a partial replacement visible.
    WriteFileBytes(ClientFile("m.dll"), "installed module");
    WriteFileBytes(ClientFile("mupinfo."), "[bad]\n.ver=2\nm.dll=2\n");
    WriteFileBytes(root + "/m.cab", c.cabinet);
    // A failed run keeps its package list, so reusing the rig would resume the previous case
    // instead of starting this one afresh.
    UpgradeRig rig;
    LogCapture log;
    ASSERT_EQ(Run(rig, "bad"), 3);
    EXPECT_EQ(ReadFileBytes(ClientFile("m.dll")), "installed module");
    EXPECT_EQ(Info().GetInt("bad", "m.dll"), 2);
    EXPECT_EQ(Info().GetInt("bad", ".ver"), 2);
    EXPECT_FALSE(fs::exists(ClientFile("needmove."))) << "nothing waits for a move";
    EXPECT_TRUE(fs::is_empty(dir_ + "/client/upgrades")) << "what was unpacked is gone";
    EXPECT_FALSE(fs::exists(dir_ + "/evil.dll"));
    // The reason in the brackets depends on the case, so the message is matched in two halves
    // around it.
    EXPECT_NE(log.Text().find("Upgrade failed: package could not be unpacked ("), std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find("), not installed: m.dll\n"), std::string::npos);
  }

  // The same location with the whole cabinet installs it.
  WriteFileBytes(root + "/m.cab", good);
  UpgradeRig rig;
  ASSERT_EQ(Run(rig, "bad"), 0);
  EXPECT_EQ(ReadFileBytes(ClientFile("m.dll")), module);
  EXPECT_EQ(Info().GetInt("bad", "m.dll"), 3);
  EXPECT_TRUE(fs::is_empty(dir_ + "/client/upgrades"));
}

TEST_F(UpgradeTest, AFolderThatCannotBeWrittenIsNotATransferFailure) {
  std::string root = dir_ + "/www/ro", base = nginx_->HttpUrl("/ro");
  fs::create_directories(root);
  WriteFileBytes(root + "/m.cab", BuildCabinet({{"m.dll", "module"}}));
  PublishByHand(root, "ro", base, "[m.dll]\nversion=3\nlocation=" + base + "/m.cab\n");
  std::string client = dir_ + "/readonly";
  fs::create_directories(client);
  // Read and execute are kept so the folder can still be entered and listed; only creating entries
  // in it is refused.
  fs::permissions(client, fs::perms::owner_read | fs::perms::owner_exec);
#ifdef _WIN32
  GTEST_SKIP() << "a folder's read-only attribute does not keep new files out on Windows";
#else
  // Permissions do not hold root back; procfs refuses new files to anybody.
  if (geteuid() == 0) client = "/proc/1";
#endif
  UpgradeRig rig;
  LogCapture log;
  // Started directly because Run always passes the fixture's own client folder as the base.
  rig.upgrade.StartUpgrade(Win(client).c_str(), "ro", (base + "/master.cab").c_str());
  EXPECT_EQ(rig.WaitDone(), 3);
  EXPECT_NE(log.Text().find("Upgrade failed: cannot write to " + Win(client + "/upgrades") + "\n"),
            std::string::npos)
      << log.Text();
  // Checked from both ends: the module's log names no transfer, and the server saw no request for
  // the package. The run has to find out about the folder before it fetches anything it could not
  // store.
  EXPECT_EQ(log.Text().find("transfer of"), std::string::npos) << "no package transfer was started";
  EXPECT_EQ(nginx_->AccessLog().find("/ro/m.cab"), std::string::npos);
  // Named by its path because `client` may stand for another folder by now.
  fs::permissions(dir_ + "/readonly", fs::perms::owner_all);
}

TEST_F(UpgradeTest, ALinkLeavingTheBaseFolderIsNeverWrittenThrough) {
#ifdef _WIN32
  GTEST_SKIP() << "making symbolic links needs a privilege on Windows";
#endif
  std::string root = dir_ + "/www/bad", base = nginx_->HttpUrl("/bad");
  fs::create_directories(root);
  WriteFileBytes(root + "/m.cab", BuildCabinet({{"m.dll", "module"}}));
  // The module lies in a subfolder, so its installation can be led astray at two places: `sub`,
  // where the file ends up, and `upgrades`, where packages are put first. The loop turns each of
  // them into a link in turn.
  PublishByHand(root, "bad", base, "[sub\\m.dll]\nversion=3\nlocation=" + base + "/m.cab\n");
  for (const char* link : {"sub", "upgrades"}) {
    SCOPED_TRACE(link);
    // Removing the tree deletes the link itself and not what it points to. `outside` is emptied
    // separately, so a file found there can only come from the current pass.
    fs::remove_all(dir_ + "/client");
    fs::remove_all(dir_ + "/outside");
    fs::create_directories(dir_ + "/client");
    fs::create_directories(dir_ + "/outside");
    fs::create_directory_symlink(dir_ + "/outside", dir_ + "/client/" + link);
    UpgradeRig rig;
    LogCapture log;
    ASSERT_EQ(Run(rig, "bad"), 3);
    EXPECT_TRUE(fs::is_empty(dir_ + "/outside"));
    EXPECT_NE(log.Text().find("Upgrade failed: refusing to write through a link that leaves the base folder: "),
              std::string::npos)
        << log.Text();
  }
  // Nor does relay finish-pending move a waiting file through it.
  fs::remove_all(dir_ + "/client/upgrades");
  // The last pass had `upgrades` as the link. Now that is an ordinary folder and `sub` is the
  // link, so the source of the move is in order and only its target leaves the base.
  fs::create_directory_symlink(dir_ + "/outside", dir_ + "/client/sub");
  // %5C is the percent-encoded backslash: the whole module name becomes one folder name, which
  // keeps modules of the same file name in different folders apart.
  fs::create_directories(dir_ + "/client/upgrades/sub%5Cm.dll");
  WriteFileBytes(dir_ + "/client/upgrades/sub%5Cm.dll/m.dll", "waiting module");
  WriteFileBytes(dir_ + "/client/needmove.",
                 "[sub\\m.dll]\nfrom=" + Win(dir_ + "/client/upgrades/sub%5Cm.dll/m.dll") +
                     "\nto=" + Win(ClientFile("sub/m.dll")) + "\n.ver=3\nsection=bad\npackagever=5\n");
  // The refusal has to leave the waiting file recorded, so the command reports 1, the same as for
  // a file still in use.
  EXPECT_EQ(RunRelay("finish-pending --base '" + dir_ + "/client'"), 1);
  EXPECT_TRUE(fs::is_empty(dir_ + "/outside"));
  EXPECT_EQ(Pending().GetInt("sub\\m.dll", ".ver"), 3) << "still recorded";

  // A link that stays inside the base folder is followed as before.
  fs::remove_all(dir_ + "/client");
  fs::create_directories(dir_ + "/client/real");
  // A relative link target is resolved from the folder that holds the link, so this leads to
  // client/real. Reading the module through `real` afterwards shows that the link was followed and
  // not replaced by a folder.
  fs::create_directory_symlink("real", dir_ + "/client/sub");
  UpgradeRig rig;
  ASSERT_EQ(Run(rig, "bad"), 0);
  EXPECT_EQ(ReadFileBytes(ClientFile("real/m.dll")), "module");
}

// Runs two locations in one upgrade and settles who owns a module that both offer. shared.dll and
// opctl.dll exist in both with different texts, so the installed content tells which location it
// came from.
TEST_F(UpgradeTest, GlobalThenOperatorChain) {
  // Global location: modules under the placeholder. x.dll's version text
  // differs from the client's copy only in case.
  ASSERT_TRUE(test_support::MakeVersionedPe(dir_ + "/gsrc/x.dll", {"1.0.A"}));
  WriteFileBytes(dir_ + "/gsrc/shared.dll", "global shared");
  WriteFileBytes(dir_ + "/gsrc/opctl.dll", "global version of an operator module");
  Publish("gsrc", "global", "--global");
  fs::create_directories(dir_ + "/src/games");
  WriteFileBytes(dir_ + "/src/op.dll", "operator module");
  WriteFileBytes(dir_ + "/src/games/opctl.dll", "operator version of its module");
  WriteFileBytes(dir_ + "/src/games/shared.dll", "operator copy the global location governs");
  Publish("src", "op");
  fs::create_directories(dir_ + "/client/games");
  // The client's copy says 1.0.a and the published one 1.0.A, so the two files differ in their
  // bytes. Had the package been installed after all, the comparison with installedX would fail.
  ASSERT_TRUE(test_support::MakeVersionedPe(ClientFile("games/x.dll"), {"1.0.a"}));
  std::string installedX = ReadFileBytes(ClientFile("games/x.dll"));

  // Listing the module here leaves it to the operator: the global copy must not be installed. It
  // is declared before the rig, which is handed its address, and so outlives it.
  ModuleListEntry opctl{"games\\opctl.dll", nullptr};
  UpgradeRig rig;
  LogCapture log;
  // The operator's section and master come first in the arguments, the global ones after them.
  // "games" takes the place of the placeholder in the global names, so x.dll there becomes
  // games\x.dll here.
  rig.upgrade.StartUpgradeEx(Client().c_str(), "op", nginx_->HttpUrl("/op/master.cab").c_str(), "global",
                             nginx_->HttpUrl("/global/master.cab").c_str(), &opctl, "games");
  ASSERT_EQ(rig.WaitDone(), 0);
  // The values are eighths of 100 with the fraction dropped: 12.5 becomes 12 and 37.5 becomes 37.
  // The count runs on across both locations and does not start again with the second.
  EXPECT_EQ(rig.TakeProgress(), (std::vector<std::uint32_t>{12, 25, 37, 50, 62, 75, 87, 100}));
  EXPECT_EQ(ReadFileBytes(ClientFile("games/x.dll")), installedX) << "BinaryVersion matched without case";
  EXPECT_EQ(ReadFileBytes(ClientFile("games/shared.dll")), "global shared");
  EXPECT_EQ(ReadFileBytes(ClientFile("games/opctl.dll")), "operator version of its module");
  EXPECT_EQ(ReadFileBytes(ClientFile("op.dll")), "operator module");
  Settings info = Info();
  // x.dll is marked as governed by the global location although it was not fetched, so the mark
  // does not depend on an install. For opctl.dll the -1 means that there is no such key.
  EXPECT_EQ(info.GetInt("GlobalControlled", "games\\x.dll"), 1);
  EXPECT_EQ(info.GetInt("GlobalControlled", "games\\shared.dll"), 1);
  EXPECT_EQ(info.GetInt("GlobalControlled", "games\\opctl.dll"), -1);
  EXPECT_EQ(info.GetInt("global", ".ver"), 2);
  EXPECT_EQ(info.GetInt("op", ".ver"), 2);
  EXPECT_EQ(info.GetInt("global", "games\\shared.dll"), 2);
  EXPECT_EQ(info.GetInt("op", "games\\opctl.dll"), 2);
  EXPECT_EQ(info.GetInt("op", "games\\shared.dll"), -1) << "left to the global location";
  EXPECT_EQ(log.Text().find("Need to upgrade: games\\x.dll"), std::string::npos);
}

}  // namespace

namespace {

// The same upgrades through the module's exports, as a host runs them.
TEST_F(UpgradeTest, RelayUpgradeReportsDonePendingAndFailed) {
  // The files are large enough to be told apart by one repeated letter; the change from h to H
  // keeps the length and alters only the content.
  WriteFileBytes(dir_ + "/src/host.dll", std::string(8000, 'h'));
  WriteFileBytes(dir_ + "/src/tool.dll", std::string(8000, 't'));
  Publish("src", "live");
  std::string upgrade = "upgrade --base '" + dir_ + "/client' --section live --master " +
                        nginx_->HttpUrl("/live/master.cab") + " --timeout 60";
  EXPECT_EQ(RunRelay(upgrade), 0);
  EXPECT_EQ(ReadFileBytes(ClientFile("host.dll")), std::string(8000, 'h'));
  EXPECT_EQ(Info().GetInt("live", ".ver"), 2);

  WriteFileBytes(dir_ + "/src/host.dll", std::string(8000, 'H'));
  Publish("src", "live");
  {
    // Covers the upgrade alone. The finish-pending below succeeds because the mapping has ended
    // with the block.
    Holder host(ClientFile("host.dll"));
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(RunRelay(upgrade), 1);
  }
  EXPECT_EQ(Info().GetInt("live", ".ver"), 2);
  EXPECT_EQ(RunRelay("finish-pending --base '" + dir_ + "/client'"), 0);
  EXPECT_EQ(ReadFileBytes(ClientFile("host.dll")), std::string(8000, 'H'));
  EXPECT_EQ(Info().GetInt("live", ".ver"), 3);

  // A master file that is not on the server is a failed run and gives 3, while a command line
  // without its required options gives 2 before any run is started.
  EXPECT_EQ(RunRelay("upgrade --base '" + dir_ + "/client' --section live --master " +
                     nginx_->HttpUrl("/live/missing.cab") + " --timeout 60"),
            3);
  EXPECT_EQ(RunRelay("upgrade --base x"), 2);
}

TEST_F(UpgradeTest, RelayUpgradeRunsTheGlobalAndOperatorChain) {
  WriteFileBytes(dir_ + "/gsrc/shared.dll", "global shared");
  WriteFileBytes(dir_ + "/gsrc/opctl.dll", "global copy");
  Publish("gsrc", "global", "--global");
  fs::create_directories(dir_ + "/src/games");
  WriteFileBytes(dir_ + "/src/games/opctl.dll", "operator copy");
  Publish("src", "op");
  std::string upgrade = "upgrade --base '" + dir_ + "/client' --section op --master " +
                        nginx_->HttpUrl("/op/master.cab") + " --global-section global --global-master " +
                        nginx_->HttpUrl("/global/master.cab") +
                        " --global-folder games --module 'games\\opctl.dll' --timeout 60";
  // The check comes first, while the client folder is still empty: the modules then read as
  // `none`, and a file written by the check would show.
  rctest::Ran check = rctest::RunRelay(rctest::Words(upgrade + " --check"), {.mergeErr = true});
  const std::string& out = check.out;
  EXPECT_EQ(check.code, 0) << out;
  // The total is 2 and not 3: the global copy of opctl.dll is left out because --module gives that
  // module to the operator. The global module is listed before the operator's.
  EXPECT_NE(out.find("would update 2 modules: games\\shared.dll none -> 2, games\\opctl.dll none -> 2\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::is_empty(dir_ + "/client")) << "a check writes nothing";
  EXPECT_EQ(RunRelay(upgrade), 0);
  EXPECT_EQ(ReadFileBytes(ClientFile("games/shared.dll")), "global shared");
  EXPECT_EQ(ReadFileBytes(ClientFile("games/opctl.dll")), "operator copy");
  EXPECT_EQ(Info().GetInt("global", ".ver"), 2);
  EXPECT_EQ(Info().GetInt("op", ".ver"), 2);
}

}  // namespace

namespace {

using rctest::Ran;

// relay with ARGS from the folder CWD; `out` holds standard output and error.
Ran RunRelayIn(const std::string& cwd, const std::string& args, const std::string& relay = rctest::RelayPath()) {
  // Starts the given program as it is, without the special path for `pack` in upgrade_test's
  // RunRelay. CWD is what a relative --base is resolved against, and RELAY allows a copy in
  // another folder to be run.
  return rctest::RunProgram(relay, rctest::Words(args), {.workDir = cwd, .mergeErr = true});
}

// Reads what the command tells its user in four states: before an install, after it, with a change
// waiting on the server, and with the changed file in use.
TEST_F(UpgradeTest, RelayUpgradeSaysWhatChangedAndChecksWithoutWriting) {
  WriteFileBytes(dir_ + "/src/host.dll", std::string(8000, 'h'));
  WriteFileBytes(dir_ + "/src/tool.dll", std::string(8000, 't'));
  Publish("src", "live");
  // A relative base, from the folder above it.
  std::string upgrade = "upgrade --base client --section live --master " + nginx_->HttpUrl("/live/master.cab") +
                        " --timeout 60";

  Ran check = RunRelayIn(dir_, upgrade + " --check");
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("would update 2 modules: "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("host.dll none -> 2"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("tool.dll none -> 2"), std::string::npos) << check.out;
  EXPECT_TRUE(fs::is_empty(dir_ + "/client")) << "a check writes nothing";
  EXPECT_EQ(nginx_->AccessLog().find("/packages/"), std::string::npos) << "and fetches no package";

  Ran first = RunRelayIn(dir_, upgrade);
  EXPECT_EQ(first.code, 0) << first.out;
  EXPECT_NE(first.out.find("updated 2 modules: "), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("host.dll none -> 2"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("up to date"), std::string::npos);

  Ran again = RunRelayIn(dir_, upgrade);
  EXPECT_EQ(again.code, 0);
  // The text "up to date" does not contain "updated", so the two checks do not get in each other's
  // way.
  EXPECT_EQ(again.out.find("updated"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("up to date"), std::string::npos);

  WriteFileBytes(dir_ + "/src/host.dll", std::string(8000, 'H'));
  Publish("src", "live");
  check = RunRelayIn(dir_, upgrade + " --check");
  // The newline is part of the match: it proves that the list ends after host.dll and that the
  // unchanged tool.dll is not named.
  EXPECT_NE(check.out.find("would update 1 module: host.dll 2 -> 3\n"), std::string::npos) << check.out;
  {
    Holder host(ClientFile("host.dll"));
    ASSERT_TRUE(host.ok());
    Ran pending = RunRelayIn(dir_, upgrade);
    EXPECT_EQ(pending.code, 1) << pending.out;
    EXPECT_NE(pending.out.find("files pending: host.dll 3"), std::string::npos) << pending.out;
  }
  // Recorded with full paths, so any working folder finishes the move.
  EXPECT_EQ(Pending().Get("host.dll", "to"), Win(ClientFile("host.dll")));
  // rfind with position 0 can match only at the start, so this is a test for a prefix: the path
  // has to be the full one although --base was given as `client`.
  EXPECT_EQ(Pending().Get("host.dll", "from").rfind(Win(dir_ + "/client/upgrades/"), 0), 0u);
  // Run from the root folder, where a path recorded relative to `client` would lead nowhere.
  Ran finish = RunRelayIn("/", "finish-pending --base '" + dir_ + "/client'");
  EXPECT_EQ(finish.code, 0) << finish.out;
  EXPECT_EQ(ReadFileBytes(ClientFile("host.dll")), std::string(8000, 'H'));
}

TEST_F(UpgradeTest, RelayUpgradeFailuresNameTheCauseAndWriteNothing) {
  WriteFileBytes(dir_ + "/src/m.dll", "module");
  Publish("src", "live");
  // Served like any other file, so the transfer itself succeeds and only the content is wrong.
  // This keeps the case apart from the one where the server answers 404.
  WriteFileBytes(dir_ + "/www/live/page.html", "<html><body>Moved to our new site</body></html>");
  std::string readOnly = dir_ + "/readonly";
  fs::create_directories(readOnly);
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
#ifdef _WIN32
  GTEST_SKIP() << "a folder's read-only attribute does not keep new files out on Windows";
#else
  // Permissions do not hold root back; procfs refuses new files to anybody.
  if (geteuid() == 0) readOnly = "/proc/1";
#endif
  // `says` is the text directly after "relay upgrade: ". It ends with a newline where the whole
  // message is fixed, and after the colon where a reason from the system follows. The code is 3
  // for a failed run and 5 for a base that cannot be written.
  struct Case {
    const char* label;
    std::string base, section, master;
    int code;
    std::string says;
  } cases[] = {
      {"mistyped section", "client", "lvie", nginx_->HttpUrl("/live/master.cab"), 3,
       "master version file has no version for section lvie: " + nginx_->HttpUrl("/live/master.cab") + "\n"},
      {"a page, not a cabinet", "client", "live", nginx_->HttpUrl("/live/page.html"), 3,
       "master version file is not a cabinet: " + nginx_->HttpUrl("/live/page.html") + "\n"},
      {"not found", "client", "live", nginx_->HttpUrl("/live/gone.cab"), 3,
       "transfer of the master version file failed: " + nginx_->HttpUrl("/live/gone.cab") +
           ": HTTP 404 Not Found\n"},
      {"read-only base", readOnly, "live", nginx_->HttpUrl("/live/master.cab"), 5,
       "cannot write to " + readOnly + ": "},
  };
  // No case writes to `client`, so the folder can be shared and must be empty after each of them,
  // including the one that uses another base.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Ran r = RunRelayIn(dir_, "upgrade --base '" + c.base + "' --section " + c.section + " --master " + c.master +
                                 " --timeout 60");
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find("relay upgrade: " + c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("up to date"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(dir_ + "/client")) << "nothing written";
  }
  fs::permissions(dir_ + "/readonly", fs::perms::owner_all);
}

TEST_F(UpgradeTest, AnUpgradeWithoutTheHostControllerFails) {
  WriteFileBytes(dir_ + "/src/m.dll", "module");
  Publish("src", "live");
  // relay and the module without control/ beside them: no settings store.
  std::string bare = dir_ + "/bare";
  fs::create_directories(bare);
#ifdef _WIN32
  // The first entry is also the program that is started below, so relay has to stay in front.
  const char* files[] = {"relay.exe", "relaycomms.dll", "Zelcomms.dll"};
  const std::string controller = "control/IScreenController.dll";
#else
  const char* files[] = {"relay", "librelaycomms.so", "libZelcomms.so"};
  const std::string controller = "control/IScreenController.so";
#endif
  // The controller is left out on purpose. Running this copy makes relay look beside itself in
  // `bare` and not in the build folder, where the controller would be found.
  for (const char* f : files) fs::copy_file(std::string(RC_BIN_DIR) + "/" + f, bare + "/" + f);
  std::string args = "upgrade --base client --section live --master " + nginx_->HttpUrl("/live/master.cab") +
                     " --timeout 60";
  Ran run = RunRelayIn(dir_, args, bare + "/" + files[0]);
  EXPECT_EQ(run.code, 3) << run.out;
  EXPECT_NE(run.out.find("the host controller " + controller + " is not beside relay"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("up to date"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(ClientFile("m.dll")));
  EXPECT_FALSE(fs::exists(ClientFile("mupinfo.")));
  Ran check = RunRelayIn(dir_, args + " --check", bare + "/" + files[0]);
  // A check needs the stored versions too, so it fails with the same status as the upgrade instead
  // of listing the modules as new.
  EXPECT_EQ(check.code, 3) << check.out;
  EXPECT_NE(check.out.find("relay upgrade: no settings store (the host controller was not found)\n"),
            std::string::npos)
      << check.out;
}

// Laid out as installed, relay in bin/ and the module with its controller in
// lib/: relay hooks the controller the module finds beside itself, so the
// module's reason for a failure still reaches the user.
TEST_F(UpgradeTest, InstalledRelayReportsTheModulesReasonThroughItsController) {
#ifdef _WIN32
  GTEST_SKIP() << "the installed layout (bin/ beside lib/) is Linux's: relay.exe loads the module beside itself";
#endif
  WriteFileBytes(dir_ + "/src/m.dll", "module");
  Publish("src", "live");
  std::string prefix = dir_ + "/prefix";
  fs::create_directories(prefix + "/bin");
  fs::create_directories(prefix + "/lib/control");
  fs::copy_file(std::string(RC_BIN_DIR) + "/relay", prefix + "/bin/relay");
  for (const char* f : {"librelaycomms.so", "libZelcomms.so", "control/IScreenController.so"})
    fs::copy_file(std::string(RC_BIN_DIR) + "/" + f, prefix + "/lib/" + f);
  // The misspelled section makes the run fail for a reason that only the module knows from reading
  // the master file. Finding that reason in the output shows that it crossed from lib/ to the
  // program in bin/.
  Ran run = RunRelayIn(
      dir_,
      "upgrade --base client --section lvie --master " + nginx_->HttpUrl("/live/master.cab") + " --timeout 60",
      prefix + "/bin/relay");
  EXPECT_EQ(run.code, 3) << run.out;
  EXPECT_NE(run.out.find("relay upgrade: master version file has no version for section lvie: "),
            std::string::npos)
      << run.out;
}

TEST_F(UpgradeTest, RelayUpgradeDrawsAProgressBarOnATerminal) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no pseudo-terminal to run relay.exe on";
#endif
  WriteFileBytes(dir_ + "/src/big.dll", std::string(400000, 'b'));
  Publish("src", "live");
  // The arguments are passed as separate words, so the path needs no quotes. The terminal is what
  // makes the command draw a bar at all.
  rctest::Ran ran = rctest::RunRelay({"upgrade", "--base", dir_ + "/client", "--section", "live", "--master",
                                      nginx_->HttpUrl("/live/master.cab")},
                                     {.terminal = true});
  const std::string& out = ran.out;
  EXPECT_EQ(ran.code, 0) << out;
  // The package's line: bar, bytes, rate, and which package.
  bool shown = false;
  // The bar may be drawn at 100 percent more than once and in different states, so the search goes
  // on until one drawing has everything that is expected.
  for (std::size_t at = out.find("] 100%  "); at != std::string::npos && !shown;
       at = out.find("] 100%  ", at + 1)) {
    // A redraw can begin with a carriage return alone, so either character ends the line. If
    // neither follows, the rest of the output is taken.
    std::size_t end = out.find_first_of("\r\n", at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // The 31 characters before the bracket must be "[" and 30 times "#", a full bar; 17 is the
    // length of "/s  done  big.dll". Both sizes are compared first because the subtractions are
    // unsigned and would wrap to a huge position on shorter text.
    shown = at >= 31 && out.compare(at - 31, 31, "[" + std::string(30, '#')) == 0 &&
            line.find(" / ") != std::string::npos && line.size() > 17 &&
            line.compare(line.size() - 17, 17, "/s  done  big.dll") == 0;
  }
  EXPECT_TRUE(shown) << out;
  EXPECT_NE(out.find("up to date"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(ClientFile("big.dll")), std::string(400000, 'b'));
}

}  // namespace
