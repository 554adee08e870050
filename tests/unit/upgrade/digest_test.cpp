/*
 * Checks the SHA-256 code against published digests, then against itself. The one-shot function
 * serves as the reference for whole files, and two hash objects compare data fed in pieces with
 * data fed at once. An object takes its updates first and gives its digest last.
 */
#include "upgrade/digest.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/cab_builder.h"
#include "support/pe_fixture.h"

namespace {

TEST(Sha256, KnownDigests) {
  const struct {
    const char* label;
    std::string data;
    const char* hex;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Sha256Hex(c.data.data(), c.data.size()), c.hex);
  }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::string data(200003, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 9));
  Sha256 hash;
  // 4099 is 64 * 64 + 3, so the pieces drift across the 64-byte block limits and leave a partial
  // block to carry over. The 200003 bytes make 48 full pieces and a last one of 3251.
  for (std::size_t at = 0; at < data.size(); at += 4099)
    ASSERT_TRUE(hash.Update(data.data() + at, std::min<std::size_t>(4099, data.size() - at)));
  std::uint8_t digest[Sha256::kSize];
  ASSERT_TRUE(hash.Final(digest));
  std::uint8_t whole[Sha256::kSize];
  Sha256 once;
  ASSERT_TRUE(once.Update(data.data(), data.size()) && once.Final(whole));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), sizeof digest),
            std::string(reinterpret_cast<char*>(whole), sizeof whole));
}

TEST(Sha256, FilesLargerThanOneReadAndMissingFiles) {
  std::string dir = test_support::MakeTempDir("digest");
  ASSERT_FALSE(dir.empty());
  // 196625 bytes: 17 more than a multiple of 65536, so reading in 64 KiB steps ends with a short
  // read.
  std::string data(3 * 65536 + 17, 'a');
  test_support::WriteFileBytes(dir + "/package.cab", data);
  EXPECT_EQ(FileSha256Hex((dir + "/package.cab").c_str()), Sha256Hex(data.data(), data.size()));
  // The empty string means the file could not be read. It cannot be confused with an empty file,
  // whose digest is 64 digits long.
  EXPECT_EQ(FileSha256Hex((dir + "/missing.cab").c_str()), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
