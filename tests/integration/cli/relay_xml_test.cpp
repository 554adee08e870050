// The relay xml command as a user runs it: output bytes, exit codes and the
// first line of standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

struct Result {
  int code;
  std::string out;
  std::string errLine;
};

Result RunRelay(const std::string& args, const std::string& input) {
  std::vector<std::string> all = {"xml"};
  for (auto& a : rctest::Words(args)) all.push_back(a);
  rctest::Ran ran = rctest::RunRelay(all, {.input = input});
  std::string errLine = ran.err.substr(0, ran.err.find('\n'));
#ifdef _WIN32
  // Standard error stays a text stream there, so its lines end in CR LF.
  if (!errLine.empty() && errLine.back() == '\r') errLine.pop_back();
#endif
  return {ran.code, ran.out, errLine};
}

TEST(RelayXml, WritesWhatGetXMLProduces) {
  const std::string doc = "<?xml version=\"1.0\"?>\n<m id=\"7\">\n  <a>x&amp;y</a>\n</m>\n";
  struct Case {
    const char* args;
    std::string out;
  } cases[] = {
      {"", "<?xml version=\"1.0\"?><m id=\"7\"><a>x&amp;y</a></m>"},
      {"-", "<?xml version=\"1.0\"?><m id=\"7\"><a>x&amp;y</a></m>"},
      {"--no-declarations", "<m id=\"7\"><a>x&amp;y</a></m>"},
      {"--no-root-tag", "<a>x&amp;y</a>"},
      {"--indent --no-declarations", "<m id=\"7\">\n   <a>x&amp;y</a>\n</m>\n"},
      {"--get m/a", "x&y"},
      {"--get m/id", "7"},
  };
  for (const auto& c : cases) {
    Result r = RunRelay(c.args, doc);
    EXPECT_EQ(r.code, 0) << c.args << ": " << r.errLine;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  Result frag = RunRelay("--fragment X", "<p n=\"1\"/><p n=\"2\"/>");
  EXPECT_EQ(frag.code, 0);
  EXPECT_EQ(frag.out, "<X><p n=\"1\"/><p n=\"2\"/></X>");
  Result file = RunRelay(std::string(RC_FIXTURES_DIR) + "/xml/login.xml --get msg/user/name", "");
  EXPECT_EQ(file.code, 0);
  EXPECT_EQ(file.out, "Ann & Bo");
}

TEST(RelayXml, FailuresExitWithTheirCodes) {
  struct Case {
    const char* args;
    const char* input;
    int code;
    const char* errLine;
  } cases[] = {
      {"", "<a", 1, "Parse error at Line 1, Column 3: Syntax error: Unexpected character found."},
      {"", "", 1, "CXMLParser::Create - XML may not be NULL or empty."},
      {"", "<?xml version=\"1.0\"?>", 1, "no root element"},
      {"--fragment X", "<a/>x", 1,
       "Parse error at Line 1, Column 5: Only whitespace is allowed after the end of the root "
       "element."},
      {"--get m/none", "<m/>", 3, "relay xml: no node at 'm/none'"},
      {"--bogus", "<m/>", 2, nullptr},
      {"--get", "<m/>", 2, nullptr},
      {"/nonexistent/file.xml", "", 2, nullptr},
  };
  for (const auto& c : cases) {
    Result r = RunRelay(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << c.args << " / " << c.input;
    EXPECT_EQ(r.out, "");
    if (c.errLine)
      EXPECT_EQ(r.errLine, c.errLine) << c.args << " / " << c.input;
    else
      EXPECT_FALSE(r.errLine.empty());
  }
}

}  // namespace
