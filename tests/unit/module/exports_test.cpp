#include <gtest/gtest.h>

#include <cstdlib>

#include "module/exports.h"

namespace {

TEST(Exports, EveryQueryAndKillMovesTheCount) {
  std::int32_t start = g_nInterfaceCount.load();
  void* out = nullptr;
  EXPECT_FALSE(QueryTOVInterface(99, &out));
  EXPECT_EQ(g_nInterfaceCount.load(), start + 1);
  EXPECT_FALSE(QueryTOVInterface(26, nullptr));
  EXPECT_EQ(g_nInterfaceCount.load(), start + 2);
  EXPECT_FALSE(KillInterface(99, nullptr));
  EXPECT_FALSE(KillInterface(32, nullptr));
  EXPECT_EQ(g_nInterfaceCount.load(), start);
}

TEST(Exports, BlobFreeClearsAllFields) {
  zrCryptBlob blob{};
  zrCryptBlobInit(&blob, 16);
  blob.reserved = 3;
  EXPECT_EQ(zrCryptBlobFree(&blob), 1u);
  EXPECT_EQ(blob.size, 0u);
  EXPECT_EQ(blob.reserved, 0u);
  EXPECT_EQ(blob.data, nullptr);
  EXPECT_EQ(zrCryptBlobFree(nullptr), 0u);
  zrCryptBlobInit(nullptr, 4);  // ignored
  EXPECT_EQ(zrCryptBlobCopy(nullptr, &blob), 0u);
  // A source that claims bytes but has none gives an empty copy and 0.
  zrCryptBlob broken{5, 1, nullptr}, dst{};
  EXPECT_EQ(zrCryptBlobCopy(&dst, &broken), 0u);
  EXPECT_EQ(dst.size, 0u);
  EXPECT_EQ(dst.data, nullptr);
}

TEST(Exports, BlobCopyOntoAPlainStructCopyOfItsSourceKeepsTheBytes) {
  // dst shares src's block: releasing dst's block first would free the
  // bytes that are about to be copied, and src's block with them.
  zrCryptBlob src{};
  zrCryptBlobInit(&src, 32);
  ASSERT_NE(src.data, nullptr);
  for (int i = 0; i < 32; ++i) src.data[i] = static_cast<std::uint8_t>(0xA0 + i);
  src.reserved = 6;
  zrCryptBlob dst = src;
  EXPECT_EQ(zrCryptBlobCopy(&dst, &src), 1u);
  ASSERT_NE(dst.data, nullptr);
  EXPECT_NE(dst.data, src.data);
  EXPECT_EQ(dst.size, 32u);
  EXPECT_EQ(dst.reserved, 6u);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(src.data[i], 0xA0 + i) << i;
    EXPECT_EQ(dst.data[i], 0xA0 + i) << i;
  }
  EXPECT_EQ(zrCryptBlobFree(&dst), 1u);
  EXPECT_EQ(zrCryptBlobFree(&src), 1u);
}

}  // namespace
