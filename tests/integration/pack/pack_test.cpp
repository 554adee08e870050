// `relay pack` output read back the way a client reads it: cabinets unpacked
// by the module's own extraction, settings texts parsed.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings_store.h"
#include "support/cab_builder.h"
#include "support/pe_fixture.h"
#include "support/run_program.h"
#include "support/server_process.h"
#include "upgrade/cabinet.h"
#include "upgrade/digest.h"

namespace fs = std::filesystem;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

namespace {

// The leading :: is needed: inside this namespace a plain Sha256Hex would find this one-argument
// wrapper, which hides the global function taking a pointer and a length.
std::string Sha256Hex(const std::string& bytes) { return ::Sha256Hex(bytes.data(), bytes.size()); }

// A published settings file as a client's store holds it.
class Published {
 public:
  // Takes the file through the module's own extraction, then hands the unpacked text to the store.
  // A failed extraction is reported with EXPECT, since gtest's ASSERT macros cannot be used in a
  // constructor.
  explicit Published(const std::string& cabinet) {
    std::string bytes = ReadFileBytes(cabinet);
    // src only borrows the buffer of bytes, so bytes has to outlive the extraction, and src must
    // not be given to zrCryptBlobFree as out is.
    zrCryptBlob src{static_cast<std::uint32_t>(bytes.size()), 0, reinterpret_cast<std::uint8_t*>(bytes.data())};
    zrCryptBlob out{};
    ExtractCabinetToMemory(&src, &out);
    EXPECT_NE(out.data, nullptr) << cabinet;
    store_.LoadFromMemory(out.data, out.size, 0);
    zrCryptBlobFree(&out);
  }
  // The fallback of -1 stands for a missing section or key. Published versions here start at 2, so
  // the two cannot be confused; the check on the removed readme.txt relies on it.
  long long GetInt(const std::string& section, const char* key) {
    return store_.GetInt(section.c_str(), key, -1);
  }
  // The buffer leaves room for 1023 characters and the terminator, so a longer value could not
  // come back whole.
  std::string Get(const std::string& section, const char* key) {
    char v[1024];
    store_.GetString(section.c_str(), key, v, sizeof v);
    return v;
  }
  int Sections() { return store_.GetSectionCount(); }

 private:
  CSettingsStore store_;
};

// The modules of the fixture's source folder, as the output holds them.
struct Module {
  // Section name in the index, written with backslashes, while cab and source use forward slashes.
  const char* name;
  // Serves twice: as the file's path below the output folder and as the tail of its URL after the
  // base URL.
  const char* cab;
  const char* member;
  const char* source;
  // For client.dll this must equal the version SetUp gives to MakeVersionedPe.
  const char* binaryVersion;
} const kModules[] = {
    {"games\\client.dll", "packages/games/client.dll.cab", "client.dll", "games/client.dll", "3.0.1.5"},
    {"games\\data.bin", "packages/games/data.bin.cab", "data.bin", "games/data.bin", ""},
    {"readme.txt", "packages/readme.txt.cab", "readme.txt", "readme.txt", ""},
};

// Each test works in its own temporary folder: modules lie in src, and outputs are normally
// written beside it, so one pack does not pick up another's result.
class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("pack");
    // With an empty dir_ the paths below would become absolute ones at the root, such as
    // /src/games. A failed ASSERT in SetUp also keeps the test body from running.
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ + "/src/games");
    ASSERT_TRUE(test_support::MakeVersionedPe(dir_ + "/src/games/client.dll", {"3.0.1.5"}));
    WriteFileBytes(dir_ + "/src/readme.txt", "plain text module");
    // A cabinet data block holds at most 32768 uncompressed bytes, so this module needs at least
    // two: 32768 + 17232 = 50000.
    WriteFileBytes(dir_ + "/src/games/data.bin", std::string(50000, 'd'));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the exit code of one pack run. The line is split by Words, so extra may hold several
  // options, and the single quotes keep each path one argument. out is taken relative to dir_.
  // Section and base URL stay fixed, so repeated calls continue the same publication.
  int Pack(const std::string& extra, const std::string& out = "out") {
    return rctest::RunRelay(rctest::Words("pack --section live --base-url http://127.0.0.1:9/up/ " + extra +
                                          " '" + dir_ + "/src' '" + dir_ + "/" + out + "'"))
        .code;
  }
  std::string dir_;
};

TEST_F(PackTest, PublishesMasterIndexAndOneMszipPackagePerModule) {
  ASSERT_EQ(Pack(""), 0);
  Published master(dir_ + "/out/master.cab");
  // A first publication starts at version 2, for the master as for each module; later changes
  // count up from there.
  EXPECT_EQ(master.GetInt("live", "version"), 2);
  EXPECT_EQ(master.Get("live", "location"), "http://127.0.0.1:9/up/index.cab");

  Published index(dir_ + "/out/index.cab");
  ASSERT_EQ(index.Sections(), 3);
  for (const Module& e : kModules) {
    SCOPED_TRACE(e.name);
    std::string cab = ReadFileBytes(dir_ + "/out/" + e.cab);
    // Guards the read of byte 42 below: the 36-byte cabinet header and the first 8-byte folder
    // entry together end at 44.
    ASSERT_GT(cab.size(), 44u);
    // The folder entry starts at 36 with a 4-byte offset and a 2-byte block count, so the
    // compression type lies at 36 + 4 + 2 = 42. Its low byte is 1 for MSZIP.
    EXPECT_EQ(cab[42], 1) << "the folder is MSZIP";
    EXPECT_EQ(index.GetInt(e.name, "version"), 2);
    EXPECT_EQ(index.Get(e.name, "location"), std::string("http://127.0.0.1:9/up/") + e.cab);
    // compressedsize and sha256 describe the cabinet as downloaded, whereas size describes the
    // module before packing.
    EXPECT_EQ(index.GetInt(e.name, "compressedsize"), static_cast<long long>(cab.size()));
    std::string source = ReadFileBytes(dir_ + "/src/" + e.source);
    EXPECT_EQ(index.GetInt(e.name, "size"), static_cast<long long>(source.size()));
    EXPECT_EQ(index.Get(e.name, "sha256"), Sha256Hex(cab));
    EXPECT_EQ(index.Get(e.name, "BinaryVersion"), e.binaryVersion);
    // The package holds the module under its last path element.
    fs::remove_all(dir_ + "/x");
    // The folder is emptied on each turn, so the file read back can only have come from this
    // cabinet.
    fs::create_directory(dir_ + "/x");
    std::string winCab = dir_ + "/out/" + e.cab, winX = dir_ + "/x";
    ASSERT_TRUE(ExtractCabinetToFolder(winCab.c_str(), winX.c_str()));
    EXPECT_EQ(ReadFileBytes(dir_ + "/x/" + e.member), source);
  }
}

// The build machine's own relay (libgcab, libmspack) and this one (FCI and
// FDI in a Windows build) read each other's cabinets and agree on the index.
TEST_F(PackTest, CabinetsCrossBetweenThisBuildAndTheNativeRelay) {
  ASSERT_EQ(Pack(""), 0);
  const char* url = "http://127.0.0.1:9/up/";
  std::string said;
  // Carrying versions over, the native relay reads our master and index.
  ASSERT_EQ(rctest::RunNative({rctest::NativeRelayPath(), "pack", "--section", "live", "--base-url", url,
                               "--previous", dir_ + "/out", "--dry-run", dir_ + "/src", dir_ + "/unused"},
                              &said),
            0)
      << said;
  // Zero changed modules means the native relay matched the sources against the index written
  // here, not merely that it could open it.
  EXPECT_NE(said.find("master version 2 (unchanged): 3 modules, 0 new, 0 changed, 0 removed"), std::string::npos)
      << said;
  said.clear();
  // Without --previous and into a new folder, this run starts at version 2 as the first pack did,
  // which makes the versions comparable below.
  ASSERT_EQ(rctest::RunNative({rctest::NativeRelayPath(), "pack", "--section", "live", "--base-url", url,
                               dir_ + "/src", dir_ + "/native"},
                              &said),
            0)
      << said;

  Published ours(dir_ + "/out/index.cab"), theirs(dir_ + "/native/index.cab");
  ASSERT_EQ(theirs.Sections(), 3);
  EXPECT_EQ(Published(dir_ + "/native/master.cab").Get("live", "location"),
            Published(dir_ + "/out/master.cab").Get("live", "location"));
  fs::create_directory(dir_ + "/theirs");
  fs::create_directory(dir_ + "/ours");
  for (const Module& m : kModules) {
    SCOPED_TRACE(m.name);
    std::string source = ReadFileBytes(dir_ + "/src/" + m.source);
    // sha256 and compressedsize are left out because two compressors may encode the same content
    // differently. The native sha256 is checked against its own cabinet instead.
    for (const char* key : {"version", "location", "size", "filesha256", "BinaryVersion"})
      EXPECT_EQ(ours.Get(m.name, key), theirs.Get(m.name, key)) << key;
    std::string theirCab = dir_ + "/native/" + m.cab;
    EXPECT_EQ(theirs.Get(m.name, "sha256"), Sha256Hex(ReadFileBytes(theirCab)));
    ASSERT_TRUE(ExtractCabinetToFolder(theirCab.c_str(), (dir_ + "/theirs").c_str()));
    EXPECT_EQ(ReadFileBytes(dir_ + "/theirs/" + m.member), source);
    // cabextract decodes with libmspack, as the native relay does.
    said.clear();
    EXPECT_EQ(rctest::RunNative({"cabextract", "-q", "-d", dir_ + "/ours", dir_ + "/out/" + m.cab}, &said), 0)
        << said;
    EXPECT_EQ(ReadFileBytes(dir_ + "/ours/" + m.member), source);
  }
}

TEST_F(PackTest, RepublishingRaisesExactlyWhatChanged) {
  ASSERT_EQ(Pack(""), 0);
  std::string clientCab = ReadFileBytes(dir_ + "/out/packages/games/client.dll.cab");
  // No --previous is given, yet the second run continues from what the output folder already
  // holds.
  ASSERT_EQ(Pack(""), 0);
  EXPECT_EQ(Published(dir_ + "/out/master.cab").GetInt("live", "version"), 2) << "nothing changed";
  EXPECT_EQ(ReadFileBytes(dir_ + "/out/packages/games/client.dll.cab"), clientCab) << "package kept as it was";

  // The length stays at 50000, so the change shows in the content and not in the size.
  WriteFileBytes(dir_ + "/src/games/data.bin", std::string(50000, 'e'));
  fs::remove(dir_ + "/src/readme.txt");
  WriteFileBytes(dir_ + "/src/new.txt", "added");
  ASSERT_EQ(Pack(""), 0);
  // One changed, one removed and one added module raise the master by a single step, from 2 to 3.
  EXPECT_EQ(Published(dir_ + "/out/master.cab").GetInt("live", "version"), 3);
  Published index(dir_ + "/out/index.cab");
  EXPECT_EQ(index.GetInt("games\\client.dll", "version"), 2);
  EXPECT_EQ(index.GetInt("games\\data.bin", "version"), 3);
  // A new module starts at 2 whatever the master's version is, here 3.
  EXPECT_EQ(index.GetInt("new.txt", "version"), 2);
  EXPECT_EQ(index.GetInt("readme.txt", "version"), -1);
  EXPECT_EQ(index.Sections(), 3);
  EXPECT_FALSE(fs::exists(dir_ + "/out/packages/readme.txt.cab"));
  EXPECT_EQ(ReadFileBytes(dir_ + "/out/packages/games/client.dll.cab"), clientCab);

  // Carrying over from another folder copies the unchanged packages.
  ASSERT_EQ(Pack("--previous '" + dir_ + "/out'", "out2"), 0);
  // A pack with nothing to carry over would give 2, so 3 shows that the version came from out.
  EXPECT_EQ(Published(dir_ + "/out2/master.cab").GetInt("live", "version"), 3);
  EXPECT_EQ(ReadFileBytes(dir_ + "/out2/packages/games/client.dll.cab"), clientCab);
  EXPECT_EQ(Published(dir_ + "/out2/index.cab").GetInt("games\\data.bin", "version"), 3);
}

// With --global the prefix appears in the section name, the URL and the package path, though the
// source folder has no such level.
TEST_F(PackTest, GlobalLocationNamesCarryThePlaceholder) {
  ASSERT_EQ(Pack("--global"), 0);
  Published index(dir_ + "/out/index.cab");
  EXPECT_EQ(index.GetInt("ortelan_global\\games\\client.dll", "version"), 2);
  EXPECT_EQ(index.Get("ortelan_global\\readme.txt", "location"),
            "http://127.0.0.1:9/up/packages/ortelan_global/readme.txt.cab");
  EXPECT_TRUE(fs::exists(dir_ + "/out/packages/ortelan_global/games/client.dll.cab"));
}

TEST_F(PackTest, RefusesWhatAClientCouldNotUse) {
  std::string relay = "pack ";
  // Unlike Pack, this takes the whole line, so that section, URL and folders can each be wrong or
  // absent. The runs expect 2 for unusable arguments and 1 when the folders' contents stand in the
  // way.
  auto rc = [](const std::string& line) { return rctest::RunRelay(rctest::Words(line)).code; };
  std::string dirs = " '" + dir_ + "/src' '" + dir_ + "/out'";
  EXPECT_EQ(rc(relay + "--section live --base-url ftp://127.0.0.1/up" + dirs), 2);
  EXPECT_EQ(rc(relay + "--base-url http://127.0.0.1/up" + dirs), 2);
  EXPECT_EQ(rc(relay + "--section 'a]b' --base-url http://127.0.0.1/up" + dirs), 2);
  EXPECT_EQ(rc(relay + "--section live --base-url http://127.0.0.1/up '" + dir_ + "/src'"), 2);
  EXPECT_EQ(rc(relay + "--section live --base-url http://127.0.0.1/up --previous '" + dir_ + "/none'" + dirs), 1);
  WriteFileBytes(dir_ + "/src/bad[1].dll", "x");
  EXPECT_EQ(rc(relay + "--section live --base-url http://127.0.0.1/up" + dirs), 1);
  // No pack has succeeded up to here, so this covers the six refused runs above together.
  EXPECT_FALSE(fs::exists(dir_ + "/out/master.cab")) << "nothing published";
  fs::remove(dir_ + "/src/bad[1].dll");
  // An earlier output for another section is not taken over silently.
  ASSERT_EQ(rc(relay + "--section live --base-url http://127.0.0.1/up" + dirs), 0);
  EXPECT_EQ(rc(relay + "--section other --base-url http://127.0.0.1/up" + dirs), 1);
}

TEST_F(PackTest, ACabinetThatCannotBeWrittenStopsBeforeTheIndex) {
  // A folder where the last package belongs cannot be replaced by a file.
  fs::create_directories(dir_ + "/out/packages/readme.txt.cab");
  // The full result is kept, not just the exit code, because the error text is checked too.
  rctest::Ran r = rctest::RunRelay(
      {"pack", "--section", "live", "--base-url", "http://127.0.0.1:9/up", dir_ + "/src", dir_ + "/out"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("relay pack: "), std::string::npos) << r.err;
  // The first newline is also the last character, so the error is exactly one line. Empty text
  // would pass this comparison as well, but the check above excludes it.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with exact lists.
  auto names = [](const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // No index or master file, and nothing of the failed write left beside it.
  EXPECT_EQ(names(dir_ + "/out"), std::vector<std::string>{"packages"});
  EXPECT_EQ(names(dir_ + "/out/packages"), (std::vector<std::string>{"games", "readme.txt.cab"}));
  EXPECT_TRUE(fs::is_directory(dir_ + "/out/packages/readme.txt.cab"));
}

TEST_F(PackTest, RefusesAnOutputFolderInsideTheSource) {
  // The next pack would publish the earlier output as modules.
  for (const std::string out : {"src/out", "src/games/../out", "src", "src/"}) {
    // The refusal must cover a direct child, a path that reaches one through .., and the source
    // itself with and without a trailing slash.
    EXPECT_EQ(Pack("", out), 2) << out;
    EXPECT_FALSE(fs::exists(dir_ + "/" + out + "/master.cab")) << out;
  }
  // A sibling whose name starts like the source is not inside it.
  EXPECT_EQ(Pack("", "src2"), 0);
}

TEST_F(PackTest, RefusesAnOutputFolderReachedThroughALinkToTheSource) {
#ifdef _WIN32
  GTEST_SKIP() << "making symbolic links needs a privilege on Windows";
#endif
  fs::create_directory_symlink(dir_ + "/src", dir_ + "/link");
  // By its spelling link/out lies outside src, so it is refused only if the link is resolved,
  // although out itself does not exist yet.
  EXPECT_EQ(Pack("", "link/out"), 2);
  EXPECT_FALSE(fs::exists(dir_ + "/src/out"));
}

TEST_F(PackTest, DryRunSaysWhatWouldChangeAndWritesNothing) {
  // Appends the run's output, with stderr merged in, to text and returns the exit code.
  auto run = [&](const std::string& out, std::string* text) {
    rctest::Ran r = rctest::RunRelay({"pack", "--section", "live", "--base-url", "http://127.0.0.1:9/up",
                                      "--dry-run", dir_ + "/src", dir_ + "/" + out},
                                     {.mergeErr = true});
    *text += r.out;
    return r.code;
  };
  std::string first;
  EXPECT_EQ(run("fresh", &first), 0);
  EXPECT_FALSE(fs::exists(dir_ + "/fresh")) << "a dry run creates no folder";
  // The state word is padded to nine columns, so new takes six spaces where changed and removed
  // take two.
  EXPECT_NE(first.find("new      games\\client.dll version 2"), std::string::npos) << first;
  EXPECT_NE(first.find("nothing written"), std::string::npos) << first;

  ASSERT_EQ(Pack(""), 0);
  // Both files are kept as bytes, since a rewrite with equal values could otherwise go unnoticed.
  std::string indexBefore = ReadFileBytes(dir_ + "/out/index.cab");
  std::string masterBefore = ReadFileBytes(dir_ + "/out/master.cab");
  WriteFileBytes(dir_ + "/src/readme.txt", "changed text");
  fs::remove(dir_ + "/src/games/data.bin");
  std::string second;
  EXPECT_EQ(run("out", &second), 0);
  // The pack above published readme.txt at 2, so the dry run announces 3 for it and 3 for the
  // master.
  EXPECT_NE(second.find("changed  readme.txt version 3"), std::string::npos) << second;
  EXPECT_NE(second.find("removed  games\\data.bin"), std::string::npos) << second;
  EXPECT_NE(second.find("master version 3"), std::string::npos) << second;
  EXPECT_EQ(ReadFileBytes(dir_ + "/out/index.cab"), indexBefore);
  EXPECT_EQ(ReadFileBytes(dir_ + "/out/master.cab"), masterBefore);
  EXPECT_TRUE(fs::exists(dir_ + "/out/packages/games/data.bin.cab")) << "a dry run removes nothing";
}

}  // namespace
