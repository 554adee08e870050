/*
 * Checks how CToken cuts a string at a delimiter. The helper drains a tokenizer into a vector, and
 * the tests compare that vector with the expected pieces. They cover empty sections, quoted
 * delimiters and the 512-character limit, past which the tokenizer throws a message instead of
 * returning a shortened piece.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relaycomms/xml.h"
#include "xml/CToken.h"

namespace {

std::vector<std::string> Tokens(const std::string& source, bool quotes = false) {
  CToken token(source.c_str(), '/', quotes);
  std::vector<std::string> out;
  while (token.MoreTokens()) out.push_back(token.NextToken());
  return out;
}

using V = std::vector<std::string>;

// A leading or doubled delimiter yields an empty token but a trailing one does not: "/a" gives two
// tokens, "a/" one.
TEST(CToken, SplitsAtDelimiter) {
  struct Case {
    const char* source;
    V tokens;
  } cases[] = {
      {"a/b/c", {"a", "b", "c"}}, {"a", {"a"}}, {"", {}}, {"a/", {"a"}}, {"/a", {"", "a"}},
      {"a//b", {"a", "", "b"}},   {"/", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.source), c.tokens) << c.source;
}

TEST(CToken, QuoteModeKeepsQuotedDelimiters) {
  EXPECT_EQ(Tokens("x/\"a/b\"/y", true), (V{"x", "\"a/b\"", "y"}));
  EXPECT_EQ(Tokens("x/\"a/b\"/y", false), (V{"x", "\"a", "b\"", "y"}));
}

TEST(CToken, SectionsUpToTheWindowComeOutWhole) {
  std::string s512(512, 'a');
  EXPECT_EQ(Tokens(s512), V{s512});
  // A 512-character section followed by more path.
  EXPECT_EQ(Tokens(s512 + "/b"), (V{s512, "b"}));
  // Sections that straddle where a plain 512-character cut would fall.
  std::string a(300, 'a'), b(400, 'b'), c(512, 'c');
  EXPECT_EQ(Tokens(a + "/" + b + "/" + c), (V{a, b, c}));
  // Many short sections over several windows.
  std::string many;
  V expected;
  // The 400 parts and 399 slashes make 1889 characters, more than three windows of 512.
  for (int i = 0; i < 400; ++i) {
    std::string part = "n" + std::to_string(i);
    many += (i ? "/" : "") + part;
    expected.push_back(part);
  }
  EXPECT_EQ(Tokens(many), expected);
}

TEST(CToken, RefusesSectionsLongerThanTheWindow) {
  // 513 is one past the limit, tried both before a delimiter and at the end.
  for (const std::string& source :
       {std::string(600, 'a'), std::string(513, 'a') + "/b", "x/" + std::string(513, 'a')}) {
    std::string thrown;
    try {
      Tokens(source);
    } catch (const char* message) {
      thrown = message;
    }
    EXPECT_EQ(thrown, kXmlErrorTokenTooLong) << source.size();
  }
}

}  // namespace
