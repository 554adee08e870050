/*
 * Checks the logging functions through a fake sink that records every text or XML call it gets.
 * The LogTest fixture registers its sink before each test and clears the registration afterwards,
 * so the global pointer never outlives the sink. The test without a sink does its own registering,
 * and the Latin-1 conversion tests need none.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"

namespace {

// Lives on the test's own storage, so AddRef and Release count nothing and return 0; deleting it
// through Release would be an error.
class FakeSink : public ILogSink {
 public:
  struct Call {
    std::uint32_t level;
    std::string text;
    IXMLParser* xml;
  };
  std::vector<Call> calls;

  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override { return 0; }
  std::uint32_t RC_STDCALL AddRef() override { return 0; }
  std::uint32_t RC_STDCALL Release() override { return 0; }
  std::int32_t RC_STDCALL WriteText(std::uint32_t level, const char* text) override {
    calls.push_back({level, text, nullptr});
    return 0;
  }
  std::int32_t RC_STDCALL WriteXml(std::uint32_t level, IXMLParser* message) override {
    // Only the pointer is kept and never followed, which is what lets the tests pass an address
    // such as 0x42.
    calls.push_back({level, "", message});
    return 0;
  }
};

struct LogTest : ::testing::Test {
  FakeSink sink;
  void SetUp() override { SetLogSink(&sink); }
  void TearDown() override { SetLogSink(nullptr); }
};

TEST_F(LogTest, CallsPassTextAndLevelUnchanged) {
  LogLine("plain line\n");
  LogLine("no line feed added");
  LogPrintf("Connect %s:%ld id %d hex %x\n", "127.0.0.1", 4433L, -5, 0xBEEFu);
  LogLevel(5, "trace %d\n", 7);
  auto* message = reinterpret_cast<IXMLParser*>(0x42);
  LogXml(message);
  ASSERT_EQ(sink.calls.size(), 5u);
  EXPECT_EQ(sink.calls[0].level, 1u);
  EXPECT_EQ(sink.calls[0].text, "plain line\n");
  EXPECT_EQ(sink.calls[1].text, "no line feed added");
  EXPECT_EQ(sink.calls[2].level, 1u);
  EXPECT_EQ(sink.calls[2].text, "Connect 127.0.0.1:4433 id -5 hex beef\n");
  EXPECT_EQ(sink.calls[3].level, 5u);
  EXPECT_EQ(sink.calls[3].text, "trace 7\n");
  EXPECT_EQ(sink.calls[4].level, 2u);
  EXPECT_EQ(sink.calls[4].xml, message);
}

TEST_F(LogTest, FormattedTextIsCutToItsFirst10239Characters) {
  struct Case {
    std::size_t length;
    // The cases sit on both sides of the limit: 10239 characters pass whole, 10240 lose exactly
    // one.
    std::size_t expected;
  } cases[] = {{10238, 10238}, {10239, 10239}, {10240, 10239}, {50000, 10239}};
  for (const Case& c : cases) {
    std::string text(c.length, 'x');
    // A first character unlike the rest makes a text cut at its front, not its end, fail the
    // comparison.
    text[0] = 'A';
    sink.calls.clear();
    LogPrintf("%s", text.c_str());
    LogLevel(5, "%s", text.c_str());
    ASSERT_EQ(sink.calls.size(), 2u);
    for (const auto& call : sink.calls) {
      EXPECT_EQ(call.text.size(), c.expected) << c.length;
      EXPECT_EQ(call.text, text.substr(0, c.expected));
    }
  }
}

TEST(Log, WithoutSinkEveryCallIsDropped) {
  FakeSink old;
  SetLogSink(&old);
  LogLine("seen\n");
  SetLogSink(nullptr);
  EXPECT_EQ(GetLogSinkPointer(), nullptr);
  LogLine("x\n");
  LogPrintf("%s %d\n", "y", 1);
  LogLevel(2, "%s\n", std::string(20000, 'z').c_str());
  LogXml(reinterpret_cast<IXMLParser*>(0x42));
  ASSERT_EQ(old.calls.size(), 1u);
  EXPECT_EQ(old.calls[0].text, "seen\n");
}

TEST(Latin1ToUtf8, ConvertsEveryByteAndReportsNonEmpty) {
  struct Case {
    std::string in;
    std::string out;
    bool result;
  } cases[] = {
      {"\xE9", "\xC3\xA9", true},
      {"abc", "abc", true},
      {"", "", false},
      {"\x80\xFF", "\xC2\x80\xC3\xBF", true},
      {"caf\xE9 ok", "caf\xC3\xA9 ok", true},
  };
  for (const Case& c : cases) {
    // Exactly the room the caller must give, then guard bytes.
    std::vector<char> buf(c.in.size() * 2 + 1 + 4, '#');
    // For the empty input this is the only byte before the guard, so the conversion must write the
    // terminator itself even when it returns false.
    buf[0] = 'q';
    EXPECT_EQ(Latin1ToUtf8(c.in.c_str(), buf.data()), c.result);
    EXPECT_STREQ(buf.data(), c.out.c_str());
    // Each byte may become two: "\x80\xFF" fills 4 bytes plus the terminator, 5 in all, and the
    // guard starts right behind.
    EXPECT_EQ(std::string(buf.end() - 4, buf.end()), "####");
  }
}

}  // namespace
