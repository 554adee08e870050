/*
 * Runs the relay lzw subcommands packet, compress and decompress as child processes and checks
 * exit codes, output bytes and usage errors. The fixture gives each test a scratch folder that is
 * also the program's working directory, so the commands name plain files that Write makes and Read
 * fetches. Compressed output is held against either a fixed byte list or a direct call of
 * CDictionaryCodec, and then expanded again to the starting text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/CDictionaryCodec.h"
#include "support/run_program.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class RelayLzw : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests of this file may run as parallel processes: each gets its own folder.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = (std::filesystem::temp_directory_path() / (std::string("relay-lzw-") + test->name())).string();
    // A folder left by an interrupted run would make create_directory return false and fail the
    // assertion.
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void Write(const std::string& name, const Bytes& data) const {
    // The temporary stream closes at the end of the statement, so the data is on disk before relay
    // starts. Binary mode keeps 0x0A bytes unchanged on Windows.
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  Bytes Read(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    // A file that cannot be opened reads as empty, so a missing output shows up as a failed
    // comparison.
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }

  // Runs relay in the test's folder; standard input is `input`.
  rctest::Ran Relay(const std::string& args, const Bytes& input = {}) const {
    return rctest::RunRelay(rctest::Words(args),
                            {.input = std::string(input.begin(), input.end()), .workDir = dir_});
  }
  static Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }

  std::string dir_;
};

TEST_F(RelayLzw, PacketIsTheWholeCompressedWirePacket) {
  Write("abc", {'a', 'b', 'c'});
  ASSERT_EQ(Relay("lzw packet -i 17 abc out").code, 0);
  const Bytes expected = {0x11, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x61, 0x00, 0x31, 0xC0, 0x18, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(Read("out"), expected);
  // From standard input to standard output.
  const rctest::Ran piped = Relay("lzw packet -i 0x11", Read("abc"));
  ASSERT_EQ(piped.code, 0);
  EXPECT_EQ(Of(piped.out), expected);
}

TEST_F(RelayLzw, CompressAndDecompressMatchTheCodec) {
  Bytes text;
  // The literal has 14 characters, so i % 14 stays clear of its terminating zero. 20000 is 1428 *
  // 14 + 8, so the text ends in the partial copy "<Seat no".
  for (int i = 0; i < 20000; ++i) text.push_back(static_cast<std::uint8_t>("<Seat no=\"7\"/>"[i % 14]));
  Write("text", text);
  for (int level = 0; level < 4; ++level) {
    SCOPED_TRACE(level);
    const std::string l = std::to_string(level);
    ASSERT_EQ(Relay("lzw compress -l " + l + " text blob").code, 0);
    CDictionaryCodec codec;
    codec.SetLevel(static_cast<std::int8_t>(level));
    CodecBuffer in{text.data(), static_cast<std::uint32_t>(text.size())};
    CodecBlob blob{};
    ASSERT_EQ(codec.Compress(&in, &blob), 1);
    EXPECT_EQ(Read("blob"), Bytes(blob.data, blob.data + blob.size));
    // Freed only after the comparison above has copied the bytes out of the blob.
    codec.Free(blob.data);

    const rctest::Ran back = Relay("lzw decompress -l " + l + " -n 20000 - -", Read("blob"));
    ASSERT_EQ(back.code, 0);
    EXPECT_EQ(Of(back.out), text);
  }
}

TEST_F(RelayLzw, BadArgumentsGetAOneLineUsageErrorAndExitTwo) {
  // 4294967296 is 2^32, one more than a 32-bit size can hold.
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
  for (const auto& args : bad) {
    SCOPED_TRACE(args);
    const rctest::Ran r = Relay(args);
    EXPECT_EQ(r.code, 2);
    const std::string& text = r.err;
    EXPECT_NE(text.find("usage: relay lzw"), std::string::npos) << text;
    // The first newline must be the last character. Empty text would pass this too, since npos
    // equals 0 - 1, so the usage check above is needed as well.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  }
}

}  // namespace
