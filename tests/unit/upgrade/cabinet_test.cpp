/*
 * Checks cabinet unpacking by two routes: into one memory blob, and into a folder on disk. The
 * memory tests go through a helper that runs the extraction, checks the blob's own rules and
 * copies the result out before freeing it. The folder tests share a temporary directory with a
 * source and an output side, and look at what is on disk afterwards. Cabinets come from a builder
 * whose header fields can be bent one at a time, or from gcab where a real MSZIP cabinet is
 * wanted.
 */
#include "upgrade/cabinet.h"

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cab_builder.h"
#include "support/pe_fixture.h"

namespace fs = std::filesystem;
using test_support::BuildCabinet;
using test_support::CabMember;
using test_support::CabOptions;

namespace {

// A copy of the outcome that outlives the blob. hasData records whether the pointer was set, which
// an empty byte string alone could not show.
struct MemoryResult {
  bool hasData;
  std::string bytes;
  std::uint32_t size;
  CabError error;
};

// The extraction returns true even for input it refuses, so the error code is the only sign of
// failure and callers must look at it. The blob rules checked here hold for each cabinet sent
// through, damaged ones included: null data goes with size 0, and reserved is 0.
MemoryResult ExtractBytes(const std::string& cab) {
  // The source blob is given a pointer to writable bytes, so a private copy is passed and the
  // caller's string cannot change.
  std::vector<std::uint8_t> copy(cab.begin(), cab.end());
  zrCryptBlob src{static_cast<std::uint32_t>(copy.size()), 0, copy.data()};
  zrCryptBlob dst{};
  CabError e = CabError::kNone;
  EXPECT_TRUE(ExtractCabinetToMemory(&src, &dst, &e));
  MemoryResult r{dst.data != nullptr, "", dst.size, e};
  if (dst.data) {
    r.bytes.assign(reinterpret_cast<char*>(dst.data), dst.size);
    // This reads one byte past the stated size on purpose: the terminator is allocated but not
    // counted in size.
    EXPECT_EQ(dst.data[dst.size], 0) << "a zero byte follows the data";
  } else {
    EXPECT_EQ(dst.size, 0u);
  }
  EXPECT_EQ(dst.reserved, 0u);
  zrCryptBlobFree(&dst);
  return r;
}

// Empty members are passed over, and the first one with content ends the copy. A cabinet with
// nothing but empty members is a success without data, not an error.
TEST(CabinetMemory, FirstMemberWithContentIsTheResult) {
  struct Case {
    const char* label;
    std::vector<CabMember> members;
    bool hasData;
    const char* bytes;
  } cases[] = {
      {"empty then ten bytes", {{"empty.ini", ""}, {"ten.ini", "0123456789"}}, true, "0123456789"},
      {"one empty member", {{"empty.ini", ""}}, false, ""},
      {"second with content stops the copy", {{"a.ini", "first"}, {"b.ini", "second"}}, true, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryResult r = ExtractBytes(BuildCabinet(c.members));
    EXPECT_EQ(r.hasData, c.hasData);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.error, CabError::kNone);
  }
  // A member larger than one data block.
  std::string big(100000, 'q');
  // A cabinet block holds at most 32768 uncompressed bytes, so 100000 bytes need at least four.
  // The alphabet does not line up with that limit: byte 32768 is 'a' + 8, an 'i', so a block that
  // is lost or repeated shows in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(ExtractBytes(BuildCabinet({{"big.ini", big}})).bytes, big);
}

TEST(CabinetMemory, RefusedCabinetsGiveAnEmptyBlob) {
  std::vector<CabMember> one = {{"x.ini", "[a]\nversion=3\n"}};
  // Applies one change to otherwise default options and builds the same single member, so a row
  // differs from an accepted cabinet only in the field it names.
  auto with = [&](auto change) {
    CabOptions o;
    change(o);
    return BuildCabinet(one, o);
  };
  struct Case {
    const char* label;
    std::string cab;
    CabError error;
  } cases[] = {
      {"not a cabinet", "[a]\nversion=3\n", CabError::kSignature},
      {"no data at all", "", CabError::kOpen},
      {"no members", BuildCabinet({}), CabError::kDataFormat},
      {"version 1.2", with([](CabOptions& o) { o.versionMinor = 2; }), CabError::kVersion},
      {"version 2.3", with([](CabOptions& o) { o.versionMajor = 2; }), CabError::kVersion},
      {"LZX", with([](CabOptions& o) { o.compType = 3 | (21 << 8); }), CabError::kBadCompression},
      {"type 4", with([](CabOptions& o) { o.compType = 4; }), CabError::kBadCompression},
      {"type 15", with([](CabOptions& o) { o.compType = 15; }), CabError::kBadCompression},
      {"continued from a previous cabinet", with([](CabOptions& o) { o.continuedFromPrevious = true; }),
       CabError::kCabinetSet},
      {"continued into the next cabinet", with([](CabOptions& o) { o.continuedToNext = true; }),
       CabError::kCabinetSet},
      {"header cut short", BuildCabinet(one).substr(0, 30), CabError::kDataFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryResult r = ExtractBytes(c.cab);
    EXPECT_FALSE(r.hasData);
    EXPECT_EQ(r.error, c.error) << CabErrorText(r.error);
  }
  // Quantum is a type the decompressor takes: bytes that claim to be Quantum
  // are decoded (to whatever they give), not refused.
  CabOptions q;
  // The low four bits carry the type and the bits from 8 up its parameter, giving 0x0A02. The
  // member's bytes are not real Quantum data, so the test rules out just the one error and leaves
  // the outcome open.
  q.compType = 2 | (10 << 8);
  MemoryResult r = ExtractBytes(BuildCabinet(one, q));
  EXPECT_NE(r.error, CabError::kBadCompression);
}

// The destination starts with a block and nonzero fields, so a call that returned early on the
// null source without resetting the blob would be noticed.
TEST(CabinetMemory, NullSourceAndAnOldDestinationBlob) {
  zrCryptBlob dst{};
  dst.data = static_cast<std::uint8_t*>(std::malloc(8));
  dst.size = 8;
  dst.reserved = 5;
  // The error argument is left out here, so it has to be optional.
  EXPECT_TRUE(ExtractCabinetToMemory(nullptr, &dst));
  EXPECT_EQ(dst.data, nullptr);
  EXPECT_EQ(dst.size, 0u);
  EXPECT_EQ(dst.reserved, 0u);
  EXPECT_TRUE(ExtractCabinetToMemory(nullptr, nullptr));
}

// Gives each test a fresh directory with src for the input and out for the extraction. Helpers and
// the standard library use its slash form, while the extraction functions are given the backslash
// form.
class CabinetFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("cab");
    // An empty name must stop the set-up here, or the next lines would create folders directly
    // under the root.
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ + "/src/sub");
    fs::create_directories(dir_ + "/out");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Win(const std::string& rel) {
    std::string p = dir_ + "/" + rel;
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }
  std::string dir_;
};

TEST_F(CabinetFiles, GcabMszipCabinetInMemory) {
  std::string ini = "[live]\nversion=7\nlocation=http://127.0.0.1/index.cab\n";
  test_support::WriteFileBytes(dir_ + "/src/master.ini", ini);
  ASSERT_TRUE(test_support::GcabCreate(dir_ + "/src", dir_ + "/master.cab", {"master.ini"}));
  std::string cab = test_support::ReadFileBytes(dir_ + "/master.cab");
  MemoryResult r = ExtractBytes(cab);
  EXPECT_EQ(r.error, CabError::kNone) << CabErrorText(r.error);
  EXPECT_EQ(r.bytes, ini);

  // Damage anywhere gives an error or the file, never a read outside the
  // buffer; damage in the data after the member began keeps its size.
  std::mt19937 rng(99);
  int failures = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string d = cab;
    // The drawn byte can equal the one it replaces, and some damage does no harm, so a round may
    // well succeed. That is why the loop only counts failures and asks for more than none.
    d[rng() % d.size()] = static_cast<char>(rng());
    MemoryResult m = ExtractBytes(d);
    if (m.error != CabError::kNone) ++failures;
    if (m.hasData) {
      // 64 << 20 is 67108864 bytes. A damaged header can claim a far larger member, and the result
      // must not follow it past this bound.
      EXPECT_LE(m.size, 64u << 20);
    }
  }
  EXPECT_GT(failures, 0);
  // Covers each proper prefix from the empty one up to one byte short. A cut cabinet must give an
  // error even when the missing part is only the end of the data.
  for (std::size_t n = 0; n < cab.size(); ++n) {
    MemoryResult m = ExtractBytes(cab.substr(0, n));
    EXPECT_NE(m.error, CabError::kNone) << n;
  }
}

TEST_F(CabinetFiles, FolderExtractionWritesEveryMember) {
  std::string dll(200000, '\0');
  // i * 7 alone would repeat every 256 bytes; mixing in i >> 5 changes the pattern along the file,
  // so misplaced blocks do not compare equal.
  for (std::size_t i = 0; i < dll.size(); ++i) dll[i] = static_cast<char>((i * 7) ^ (i >> 5));
  test_support::WriteFileBytes(dir_ + "/src/client.dll", dll);
  test_support::WriteFileBytes(dir_ + "/src/sub/data.txt", "sub data");
  test_support::WriteFileBytes(dir_ + "/src/empty.txt", "");
  ASSERT_TRUE(
      test_support::GcabCreate(dir_ + "/src", dir_ + "/pkg.cab", {"client.dll", "empty.txt", "sub/data.txt"}));
  // A file of the same name already in the output folder is replaced, not treated as an error.
  test_support::WriteFileBytes(dir_ + "/out/client.dll", "older and longer content that must go");
  // The member sub/data.txt needs this folder beforehand, because extraction does not create it;
  // the last part of the test shows what happens without it.
  fs::create_directory(dir_ + "/out/sub");
  // The destination may end in a backslash or not. The second pass also writes over everything the
  // first one left.
  for (const char* dest : {"out", "out\\"}) {
    SCOPED_TRACE(dest);
    CabError e;
    EXPECT_TRUE(ExtractCabinetToFolder(Win("pkg.cab").c_str(), Win(dest).c_str(), &e)) << CabErrorText(e);
    EXPECT_EQ(test_support::ReadFileBytes(dir_ + "/out/client.dll"), dll);
    EXPECT_EQ(test_support::ReadFileBytes(dir_ + "/out/sub/data.txt"), "sub data");
    EXPECT_TRUE(fs::exists(dir_ + "/out/empty.txt"));
  }
  // Without the member's folder the copy stops at that member.
  fs::remove_all(dir_ + "/out");
  fs::create_directory(dir_ + "/out");
  CabError e;
  EXPECT_FALSE(ExtractCabinetToFolder(Win("pkg.cab").c_str(), Win("out").c_str(), &e));
  EXPECT_EQ(e, CabError::kWrite);
  // There is no rollback: client.dll comes before the member that failed and stays on disk, so a
  // false result can leave a partly filled folder.
  EXPECT_EQ(test_support::ReadFileBytes(dir_ + "/out/client.dll"), dll);
  EXPECT_FALSE(ExtractCabinetToFolder(Win("missing.cab").c_str(), Win("out").c_str(), &e));
  EXPECT_EQ(e, CabError::kOpen);
}

TEST_F(CabinetFiles, MemberNamesThatLeaveTheFolderAreRefusedBeforeAnyWrite) {
  // The folder a exists, so the names that go through it are refused for their form and not for a
  // missing folder.
  fs::create_directories(dir_ + "/out/a");
  const char* hostile[] = {"..\\evil.dll", "a\\..\\..\\evil.dll", "\\evil.dll",   "/tmp/evil.dll",
                           "C:\\evil.dll", "c:evil.dll",          "a\\\\evil.dll"};
  for (const char* name : hostile) {
    SCOPED_TRACE(name);
    // The good member comes first. Its absence afterwards proves that the names are all checked
    // before the first file is created, not one by one during the copy.
    test_support::WriteFileBytes(dir_ + "/bad.cab", BuildCabinet({{"good.dll", "fine"}, {name, "payload"}}));
    CabError e;
    EXPECT_FALSE(ExtractCabinetToFolder(Win("bad.cab").c_str(), Win("out").c_str(), &e));
    EXPECT_EQ(e, CabError::kBadName);
    EXPECT_FALSE(fs::exists(dir_ + "/out/good.dll")) << "nothing is written";
    // This is where "..\evil.dll" would land, one level above out.
    EXPECT_FALSE(fs::exists(dir_ + "/evil.dll"));
  }
  test_support::WriteFileBytes(dir_ + "/ok.cab", BuildCabinet({{"a\\inner.dll", "inner"}}));
  EXPECT_TRUE(ExtractCabinetToFolder(Win("ok.cab").c_str(), Win("out").c_str()));
  EXPECT_EQ(test_support::ReadFileBytes(dir_ + "/out/a/inner.dll"), "inner");
}

TEST_F(CabinetFiles, LzxFolderIsABadCompressionType) {
  CabOptions o;
  // Type 3 with parameter 16 gives 0x1003. The folder route must refuse it with the same error as
  // the memory route, and before it creates the member's file.
  o.compType = 3 | (16 << 8);
  test_support::WriteFileBytes(dir_ + "/lzx.cab", BuildCabinet({{"m.dll", "module"}}, o));
  CabError e;
  EXPECT_FALSE(ExtractCabinetToFolder(Win("lzx.cab").c_str(), Win("out").c_str(), &e));
  EXPECT_EQ(e, CabError::kBadCompression);
  EXPECT_FALSE(fs::exists(dir_ + "/out/m.dll"));
}

}  // namespace
