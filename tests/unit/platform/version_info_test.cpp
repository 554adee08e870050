// Linux only: the reader of PE version resources that stands in for version.dll.
#include "platform/version_info.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pe_fixture.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a reader of the image would get: the FileVersion text through the
// same calls GetFileVersionString makes, or "" at the first failure.
std::string QueryImage(const std::vector<std::uint8_t>& image) {
  std::vector<std::uint8_t> raw;
  if (!version_info::FindVersionResource(image.data(), image.size(), &raw)) return "";
  std::vector<std::uint8_t> block(version_info::BlockSizeFor(raw.size()));
  version_info::BuildBlock(raw.data(), raw.size(), block.data());
  void* v = nullptr;
  UINT len = 0;
  if (!VerQueryValueA(block.data(), "\\", &v, &len)) return "";
  VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &v, &len);
  if (!VerQueryValueA(block.data(), "\\StringFileInfo\\040904e4\\FileVersion", &v, &len)) return "";
  // A damaged record may hold the value as bytes: never read past len.
  return std::string(static_cast<char*>(v), strnlen(static_cast<char*>(v), len));
}

class VersionInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("verinfo");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(VersionInfoTest, QueriesByPathOnBothImageKinds) {
  for (auto kind : {test_support::PeKind::kPe32, test_support::PeKind::kPe32Plus}) {
    std::string path = dir_ + "/v" + std::to_string(static_cast<int>(kind)) + ".dll";
    ASSERT_TRUE(test_support::MakeVersionedPe(path, {"8.1.2", "040904e4", "0x0409, 0x04e4"}, kind));
    DWORD handle = 7;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(handle, 0u);
    std::vector<std::uint8_t> block(size);
    EXPECT_FALSE(GetFileVersionInfoA(path.c_str(), 0, size - 1, block.data())) << "a block too small";
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data()));
    void* v = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &v, &len));
    EXPECT_EQ(len, 52u);
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &v, &len));
    EXPECT_EQ(len, 4u);
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\stringfileinfo\\040904E4\\fileversion", &v, &len));
    EXPECT_STREQ(static_cast<char*>(v), "8.1.2");
    EXPECT_EQ(len, 6u);
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904e4\\ProductName", &v, &len));
    EXPECT_STREQ(static_cast<char*>(v), "relay test");
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904e4\\Missing", &v, &len));
    EXPECT_EQ(v, nullptr);
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\041104b0\\FileVersion", &v, &len));
  }
}

// Every prefix of a real image, and random damage to it, reads as no version
// or as a version, never outside the bytes (the sanitizer build checks that).
TEST_F(VersionInfoTest, TruncatedAndDamagedImagesAreSafe) {
  std::string path = dir_ + "/v.dll";
  ASSERT_TRUE(test_support::MakeVersionedPe(path, {"1.2.3.4", "040904e4", "0x0409, 0x04e4"}));
  std::vector<std::uint8_t> image = ReadBytes(path);
  ASSERT_EQ(QueryImage(image), "1.2.3.4");
  std::size_t lastFailing = 0;
  for (std::size_t n = 0; n < image.size(); ++n) {
    std::vector<std::uint8_t> prefix(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n));
    if (QueryImage(prefix).empty()) lastFailing = n;
  }
  EXPECT_GT(lastFailing, 0u);
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> damaged = image;
    for (int k = 0; k < 4; ++k) damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
    std::string text = QueryImage(damaged);
    EXPECT_LT(text.size(), 0x10000u);
  }
  // The file reader agrees with the memory reader on the longest prefix that
  // holds no whole record.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(lastFailing));
  EXPECT_EQ(GetFileVersionInfoSizeA(path.c_str(), nullptr), 0u);
}

TEST(VersionBlock, HostileRecordsAreWalkedWithinTheirBounds) {
  // A record whose lengths point past its end and whose children loop.
  std::vector<std::uint8_t> raw = {
      0x40, 0x00, 0x34, 0x00, 0x00, 0x00, 'V', 0, 0, 0,  // length 64, value 52 bytes
  };
  std::vector<std::uint8_t> block(version_info::BlockSizeFor(raw.size()));
  version_info::BuildBlock(raw.data(), raw.size(), block.data());
  void* v = nullptr;
  UINT len = 0;
  EXPECT_FALSE(VerQueryValueA(block.data(), "\\", &v, &len)) << "no value bytes inside the record";
  EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904e4\\FileVersion", &v, &len));
  std::vector<std::uint8_t> zero(16);
  EXPECT_FALSE(VerQueryValueA(zero.data(), "\\", &v, &len)) << "not a block made by GetFileVersionInfoA";
}

}  // namespace
