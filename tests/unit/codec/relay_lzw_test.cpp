/*
 * Runs the relay program's lzw command through a shell and checks the files it writes and its exit
 * codes. Each test puts its input into a folder of its own, runs commands there with plain file
 * names, and reads the results back. Expected bytes are either spelled out or produced by calling
 * CDictionaryCodec directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/CDictionaryCodec.h"
#include "support/relay_run.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class RelayLzw : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests of this file run as parallel processes: each gets its own folder.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = (std::filesystem::temp_directory_path() / (std::string("relay-lzw-") + test->name())).string();
    // Clears what an interrupted run left behind; create_directory returns false for an existing
    // folder, which would fail the assertion.
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override {
    // With an error code the removal reports failure instead of throwing, so cleanup cannot fail a
    // test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void Write(const std::string& name, const Bytes& data) const {
    // The temporary stream closes at the end of the statement, so the data is on file before a
    // command reads it.
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  Bytes Read(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }

  // Runs relay with a shell command line; returns its exit code.
  int Relay(const std::string& args) const {
    // The arguments reach the shell unquoted, so callers can include redirections.
    return RunShell(InFolder(dir_, RelayProgram() + " " + args));
  }

  std::string dir_;
};

TEST_F(RelayLzw, PacketIsTheWholeCompressedWirePacket) {
  Write("abc", {'a', 'b', 'c'});
  ASSERT_EQ(Relay("lzw packet -i 17 abc out"), 0);
  // Little-endian: id 17, then 20 payload bytes, made of a 12-byte blob and 8 trailing bytes.
  // Those begin with the unpacked size, 4: three letters and a closing zero.
  const Bytes expected = {0x11, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x61, 0x00,
                          0x31, 0xC0, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(Read("out"), expected);
  ASSERT_EQ(Relay("lzw packet -i 0x11 < abc > piped"), 0);
  EXPECT_EQ(Read("piped"), expected);
}

TEST_F(RelayLzw, CompressAndDecompressMatchTheCodec) {
  Bytes text;
  // The pattern has 14 characters, so the index never reaches the literal's terminating zero.
  for (int i = 0; i < 20000; ++i)
    text.push_back(static_cast<std::uint8_t>("<Seat no=\"7\"/>"[i % 14]));
  Write("text", text);
  for (int level = 0; level < 4; ++level) {
    SCOPED_TRACE(level);
    const std::string l = std::to_string(level);
    ASSERT_EQ(Relay("lzw compress -l " + l + " text blob"), 0);
    CDictionaryCodec codec;
    codec.SetLevel(static_cast<std::int8_t>(level));
    CodecBuffer in{text.data(), static_cast<std::uint32_t>(text.size())};
    CodecBlob blob{};
    ASSERT_EQ(codec.Compress(&in, &blob), 1);
    EXPECT_EQ(Read("blob"), Bytes(blob.data, blob.data + blob.size));
    codec.Free(blob.data);

    // The blob records neither level nor unpacked size, so both are passed again.
    ASSERT_EQ(Relay("lzw decompress -l " + l + " -n 20000 - - < blob > back"), 0);
    EXPECT_EQ(Read("back"), text);
  }
}

TEST_F(RelayLzw, BadArgumentsGetAOneLineUsageErrorAndExitTwo) {
  // 4294967296 is 2^32, one more than a 32-bit size can hold; level 4 is one past the highest.
  const std::vector<std::string> bad = {
      "lzw",
      "lzw squash",
      "lzw compress",
      "lzw compress -l 4",
      "lzw compress -l x",
      "lzw compress -l",
      "lzw compress -l 1 -n 5",
      "lzw decompress -l 1",
      "lzw decompress -l 1 -n -3",
      "lzw decompress -l 1 -n 4294967296",
      "lzw packet",
      "lzw packet -i 1 -l 3",
      "lzw packet -i 1 a b c",
      "lzw packet -i 1 --verbose",
  };
  Write("empty", {});
  for (const auto& args : bad) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Relay(args + " < empty > out 2> err"), 2);
    const Bytes err = Read("err");
    const std::string text(err.begin(), err.end());
    EXPECT_NE(text.find("usage: relay lzw"), std::string::npos) << text;
    // The first newline must also be the last character, which proves a single line.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  }
}

}  // namespace
