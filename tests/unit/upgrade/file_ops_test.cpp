/*
 * Checks the path, text, file version and containment helpers that work on Windows-style paths.
 * The string helpers edit a caller's buffer in place, so their tests copy each input into a local
 * array first and also try buffers that are too small. The tests that need files share a fixture
 * with a temporary directory and convert its name to backslashes for the code under test. Tests
 * that need generated PE files or symbolic links are skipped on Windows.
 */
#include "upgrade/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/pe_fixture.h"

namespace fs = std::filesystem;

namespace {

// The buffer always has 260 bytes; cap is only what JoinPath is told, so it must not exceed 260. A
// refusal comes back as a text that no join could give.
std::string Join(const char* folder, const char* name, std::size_t cap = 260) {
  char buf[260];
  std::snprintf(buf, sizeof buf, "%s", folder);
  if (!JoinPath(buf, cap, name)) return "<no fit>";
  return buf;
}

TEST(PathOps, JoinPutsExactlyOneBackslashAtTheSeam) {
  EXPECT_EQ(Join("C:\\a", "b"), "C:\\a\\b");
  EXPECT_EQ(Join("C:\\a\\", "\\b"), "C:\\a\\b");
  EXPECT_EQ(Join("C:\\a\\", "b"), "C:\\a\\b");
  EXPECT_EQ(Join("C:\\a", "\\b"), "C:\\a\\b");
  EXPECT_EQ(Join("base", "mupinfo."), "base\\mupinfo.");
  // 4 + 1 + 3 + terminator = 9 bytes.
  EXPECT_EQ(Join("C:\\a", "bcd", 9), "C:\\a\\bcd");
  // One letter more needs 4 + 1 + 4 + 1 = 10 bytes. The join is refused as a whole rather than cut
  // to the 9 that are there.
  EXPECT_EQ(Join("C:\\a", "bcde", 9), "<no fit>");
}

// StripToFileName and StripToFolder cut at the last backslash, and the folder part keeps it.
// Without a backslash the file name is the whole text and the folder is empty.
TEST(PathOps, StripAndSplit) {
  struct Case {
    const char* path;
    const char* fileName;
    const char* folder;
  } cases[] = {
      {"a\\b\\c.dll", "c.dll", "a\\b\\"},
      {"c.dll", "c.dll", ""},
      {"a\\", "", "a\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char buf[64];
    std::strcpy(buf, c.path);
    EXPECT_TRUE(StripToFileName(buf));
    EXPECT_STREQ(buf, c.fileName);
    std::strcpy(buf, c.path);
    EXPECT_TRUE(StripToFolder(buf));
    EXPECT_STREQ(buf, c.folder);
  }
  char path[64] = "C:\\games\\upgrades\\pkg.cab", name[64];
  SplitPath(path, name, sizeof name);
  EXPECT_STREQ(path, "C:\\games\\upgrades\\");
  EXPECT_STREQ(name, "pkg.cab");
  char bare[64] = "pkg.cab";
  SplitPath(bare, name, sizeof name);
  // Unlike StripToFolder, SplitPath leaves a path without a backslash as it is, so both buffers
  // hold the name.
  EXPECT_STREQ(bare, "pkg.cab");
  EXPECT_STREQ(name, "pkg.cab");
  char small[4];
  char longer[64] = "x\\abcdef";
  SplitPath(longer, small, sizeof small);
  // Four bytes take three letters and the terminator. The name is cut silently, and the path is
  // still reduced to its folder.
  EXPECT_STREQ(small, "abc");
  // By now the path is just "x\". The call shows that a null name buffer of size 0 is accepted
  // when only the folder is wanted.
  SplitPath(longer, nullptr, 0);
  EXPECT_STREQ(longer, "x\\");
}

TEST(TextOps, LowerCaseAndReplaceWithoutRegardToCase) {
  // The last byte lies outside ASCII and must pass through unchanged, whatever the locale would
  // make of it.
  char text[64] = "ABC xyz \xC4";
  LowerCaseAscii(text);
  EXPECT_STREQ(text, "abc xyz \xC4");
  struct Case {
    const char* text;
    const char* find;
    const char* replacement;
    const char* result;
  } cases[] = {
      {"X\\ORTELAN_GLOBAL\\y", "ortelan_global", "g", "X\\g\\y"},
      {"ortelan_global\\a\\Ortelan_Global.dll", "ortelan_global", "games", "games\\a\\games.dll"},
      {"ab", "b", "bbbb", "abbbb"},  // inserted text is not searched again
      {"aaaa", "aa", "a", "aa"},
      {"nothing here", "zz", "y", "nothing here"},
      {"x", "", "y", "x"},
      {"abab", "AB", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char buf[64];
    std::strcpy(buf, c.text);
    // Matches are taken from left to right without overlap, and the search goes on behind the
    // inserted text: "aaaa" with "aa" replaced by "a" gives "aa", not "a". An empty search text
    // changes nothing and still counts as success.
    EXPECT_TRUE(ReplaceNoCase(buf, sizeof buf, c.find, c.replacement));
    EXPECT_STREQ(buf, c.result);
  }
  char tight[8] = "a_x_a";
  // The result "a_long_a" has 8 characters and needs 9 bytes with its terminator, one more than
  // the buffer.
  EXPECT_FALSE(ReplaceNoCase(tight, sizeof tight, "x", "long"));
  EXPECT_STREQ(tight, "a_x_a") << "left as it was when the result does not fit";
}

// The test is on the form of the name alone, without touching the disk. A ".." component is
// refused even where the path would stay inside, as in "a/../x", while "..dll" is an ordinary
// name. Empty components, a trailing separator, a leading separator and a drive letter are refused
// too; a single "." is allowed.
TEST(PathOps, ContainedRelativePaths) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"client.dll", true},    {"a\\client.dll", true}, {"a/b/c.dll", true},
      {"..dll", true},         {"a\\.\\b", true},       {"", false},
      {"\\client.dll", false}, {"/etc/passwd", false},  {"C:\\x.dll", false},
      {"c:x.dll", false},      {"..\\x.dll", false},    {"a\\..\\..\\x", false},
      {"a/../x", false},       {"a\\\\b", false},       {"a\\", false},
      {"..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsContainedRelativePath(c.name), c.ok) << c.name;
}

class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("fileops");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Also turns the slashes inside the temporary directory's own name into backslashes, so the
  // whole path has one style.
  std::string Win(const std::string& name) {
    std::string p = dir_ + "\\" + name;
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }
  std::string dir_;
};

TEST_F(FileOpsTest, FileIsAvailableOnlyWhenNobodyElseHasItOpen) {
  std::ofstream(dir_ + "/m.dll") << "module";
  fs::create_directory(dir_ + "/folder");
  EXPECT_TRUE(IsFileAvailable(Win("m.dll").c_str()));
  EXPECT_FALSE(IsFileAvailable(Win("missing.dll").c_str()));
  EXPECT_FALSE(IsFileAvailable(Win("folder").c_str()));
  // A plain read-only descriptor is enough to make the file unavailable, even though it is this
  // same process that holds it.
  int fd = open((dir_ + "/m.dll").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(IsFileAvailable(Win("m.dll").c_str()));
  close(fd);
  EXPECT_TRUE(IsFileAvailable(Win("m.dll").c_str()));
}

// One generated PE file and the text expected from it. The record gives the version text, the key
// of the string table that holds it, and the translation pair that is meant to point to that
// table.
struct VersionCase {
  const char* label;
  test_support::VersionRecord record;
  test_support::PeKind kind;
  const char* expected;
};

// The translation pair is turned into a table key, 0x0407 and 0x04b0 into "040704b0", and matched
// without regard to case. A table that neither the translation nor the fallback names is not
// found, so its version reads as empty.
TEST_F(FileOpsTest, FileVersionTextOfRealPeFiles) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Linux only: the PE fixtures are made by running the MinGW tools, which a Windows test cannot start";
#endif
  using test_support::PeKind;
  const VersionCase cases[] = {
      {"pe32plus", {"2.5.0.7", "040904e4", "0x0409, 0x04e4"}, PeKind::kPe32Plus, "2.5.0.7"},
      {"pe32", {"1.0 build 12", "040904e4", "0x0409, 0x04e4"}, PeKind::kPe32, "1.0 build 12"},
      {"german", {"3.1", "040704b0", "0x0407, 0x04b0"}, PeKind::kPe32Plus, "3.1"},
      {"upper-case table key", {"4.0", "040704B0", "0x0407, 0x04b0"}, PeKind::kPe32, "4.0"},
      // The translation names a table that is not there: the US English,
      // Windows Latin-1 table is asked next.
      {"fallback", {"5.5", "040904e4", "0x0407, 0x04b0"}, PeKind::kPe32Plus, "5.5"},
      {"no translation", {"6.0", "040904e4", ""}, PeKind::kPe32Plus, "6.0"},
      {"other table only", {"7.0", "041104b0", "0x0407, 0x04b0"}, PeKind::kPe32Plus, ""},
      {"no FileVersion", {"", "040904e4", "0x0409, 0x04e4"}, PeKind::kPe32, ""},
      {"cut to the buffer",
       {std::string(80, '9'), "040904e4", "0x0409, 0x04e4"},
       PeKind::kPe32Plus,
       "999999999999999999999999999999999999999999999999999999999999999"},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The row's index becomes part of the file name. The subtraction works only because c is a
    // reference into the array; with a copy it would be meaningless.
    std::string name = std::string("v_") + std::to_string(&c - cases) + ".dll";
    ASSERT_TRUE(test_support::MakeVersionedPe(dir_ + "/" + name, c.record, c.kind));
    // The old content makes sure that an expected empty string was really written by the call.
    // With 64 bytes, the row of 80 nines must come back as 63 and a terminator.
    char out[64] = "garbage";
    GetFileVersionString(Win(name).c_str(), out, sizeof out);
    EXPECT_STREQ(out, c.expected);
  }
}

TEST_F(FileOpsTest, NoVersionFromFilesWithoutARecord) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Linux only: the PE fixtures are made by running the MinGW tools, which a Windows test cannot start";
#endif
  ASSERT_TRUE(test_support::MakePlainPe(dir_ + "/plain.dll"));
  // The file starts with the two letters of a real executable and nothing valid after them, so
  // checking the signature alone would not be enough.
  std::ofstream(dir_ + "/text.dll") << "MZ not really a PE file";
  for (const char* name : {"plain.dll", "text.dll", "missing.dll"}) {
    char out[64] = "garbage";
    GetFileVersionString(Win(name).c_str(), out, sizeof out);
    EXPECT_STREQ(out, "") << name;
  }
  CFileVersion v;
  EXPECT_FALSE(v.Read(Win("plain.dll").c_str()));
  // After a failed read the object still has defined values: no language, and code page 0x04E4,
  // which is 1252.
  EXPECT_EQ(v.m_wLanguage, 0x0000);
  EXPECT_EQ(v.m_wCodePage, 0x04E4);
}

TEST_F(FileOpsTest, FixedInformationAndTranslationAreKept) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Linux only: the PE fixtures are made by running the MinGW tools, which a Windows test cannot start";
#endif
  ASSERT_TRUE(test_support::MakeVersionedPe(dir_ + "/v.dll", {"9.9", "040704b0", "0x0407, 0x04b0"}));
  CFileVersion v;
  ASSERT_TRUE(v.Read(Win("v.dll").c_str()));
  // This is the signature that opens the fixed version block in the Windows format, so index 0 is
  // its first field. Indexes 2 and 3 hold the file version, two 16-bit numbers in each: 1 and 2
  // make 0x00010002.
  EXPECT_EQ(v.m_dwFixed[0], 0xFEEF04BDu);
  EXPECT_EQ(v.m_dwFixed[2], 0x00010002u) << "FILEVERSION 1,2,3,4, high word";
  EXPECT_EQ(v.m_dwFixed[3], 0x00030004u);
  EXPECT_EQ(v.m_wLanguage, 0x0407);
  EXPECT_EQ(v.m_wCodePage, 0x04b0);
  EXPECT_STREQ(v.Text(), "9.9");
}

}  // namespace

namespace {

// Containment is decided on the resolved paths, so a link counts by where it leads. Parts that do
// not exist yet are allowed as long as what does exist stays inside, since a module's folder may
// still have to be made.
TEST_F(FileOpsTest, InsideTheBaseFolderWithEveryLinkResolved) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Linux only: symbolic links need a privilege Windows tests do not have (and Wine has no folder links)";
#endif
  fs::create_directories(dir_ + "/base/real");
  fs::create_directories(dir_ + "/elsewhere");
  // A relative target is resolved from the folder the link is in, so this one leads to base/real.
  fs::create_directory_symlink("real", dir_ + "/base/in");
  fs::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/base/out");
  fs::create_directory_symlink(dir_ + "/base", dir_ + "/via");
  // The target does not exist and its name begins with "base". A link to nothing must not be taken
  // for a folder still to be created inside the base.
  fs::create_directory_symlink(dir_ + "/basement", dir_ + "/base/sibling");
  fs::create_directories(dir_ + "/basement2");
  // Here the target exists, so the resolved path does start with the text of the base path. Only a
  // comparison that ends at a separator tells basement2 from base.
  fs::create_directory_symlink(dir_ + "/basement2", dir_ + "/base/prefix");
  struct Case {
    const char* base;
    const char* path;
    bool inside;
  } cases[] = {
      {"base", "base\\real\\m.dll", true},        {"base", "base\\in\\m.dll", true},  // a link that stays inside
      {"base", "base\\new\\deeper\\m.dll", true},                                     // not made yet
      {"base", "base\\out\\m.dll", false},                                            // a link that leaves
      {"base", "base\\out\\new\\m.dll", false},   {"base", "base\\..\\elsewhere\\m.dll", false},
      {"base", "base\\sibling\\m.dll", false},  // a link to nothing (yet)
      {"base", "base\\prefix\\m.dll", false},   // a folder whose name only starts like the base
      {"via", "base\\real\\m.dll", true},       // the base itself through a link
      {"missing", "missing\\m.dll", false},     // a base that cannot be resolved
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsInsideFolder(Win(c.base).c_str(), Win(c.path).c_str()), c.inside) << c.base << " " << c.path;
}

}  // namespace
