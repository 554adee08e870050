/*
 * Builds one parsed HTTP response and checks how it answers header queries as text, as a number
 * and item by item. Sample feeds a status line and then field lines through the parser, and the
 * tests query the result through Answer, either directly or through Text. The length argument
 * works both ways: it gives the buffer's capacity going in and the size of the value, or the size
 * needed, coming out.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/internet.h"
#include "platform/internet_header.h"

namespace {

using internet_header::Answer;
using internet_header::Response;

// The lines cover the parser's edge cases: padding around values, a name repeated in another case,
// and a line starting with a tab that continues the field before it, so the order of the array
// matters. 4294967296 is 2^32, one more than a DWORD can hold.
Response Sample() {
  Response r;
  const char* lines[] = {"Content-Type: text/html",    "X-Part: one", "x-part:two ",
                         "Content-Length: 4294967296", "X-Folded: a", "\t b",
                         "Location:   /next"};
  internet_header::ReadStatusLine(r, "HTTP/1.1 206 Partial Content");
  for (const char* line : lines) internet_header::ReadFieldLine(r, line);
  r.rawHeaders = "HTTP/1.1 206 Partial Content\r\n\r\n";
  return r;
}

// For a custom query the buffer carries the field name in and the value out, so the name is copied
// there first and must fit in 128 bytes with its terminator.
std::string Text(const Response& r, DWORD query, const char* name = nullptr, DWORD* index = nullptr,
                 DWORD* error = nullptr) {
  char buffer[128] = {};
  if (name) std::strcpy(buffer, name);
  DWORD length = sizeof buffer;
  DWORD e = Answer(r, query, buffer, &length, index);
  if (error) *error = e;
  return e ? "<error>" : std::string(buffer, length);
}

TEST(InternetHeader, StatusLineAndFieldsAnswerAsText) {
  const Response r = Sample();
  EXPECT_EQ(Text(r, kHttpQueryStatusCode), "206");
  EXPECT_EQ(Text(r, kHttpQueryStatusText), "Partial Content");
  EXPECT_EQ(Text(r, kHttpQueryVersion), "HTTP/1.1");
  EXPECT_EQ(Text(r, kHttpQueryContentType), "text/html");
  EXPECT_EQ(Text(r, kHttpQueryLocation), "/next");
  EXPECT_EQ(Text(r, kHttpQueryCustom, "x-folded"), "a b");  // continuation line, any case
  DWORD error = 0;
  // A known query whose field is absent gives "not found", while an unknown query number is a bad
  // parameter.
  EXPECT_EQ(Text(r, kHttpQueryContentRange, nullptr, nullptr, &error), "<error>");
  EXPECT_EQ(error, kHttpErrorHeaderNotFound);
  EXPECT_EQ(Text(r, 9999, nullptr, nullptr, &error), "<error>");
  EXPECT_EQ(error, kErrorInvalidParameter);
}

TEST(InternetHeader, RepeatedFieldsComeOneByOneThroughTheIndex) {
  const Response r = Sample();
  // The index picks which occurrence to return, counting from zero, and moves on only after a hit:
  // 0 gives "one", 1 gives "two", and 2 fails and stays 2.
  DWORD index = 0, error = 0;
  EXPECT_EQ(Text(r, kHttpQueryCustom, "X-PART", &index), "one");
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(Text(r, kHttpQueryCustom, "X-PART", &index), "two");
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(Text(r, kHttpQueryCustom, "X-PART", &index, &error), "<error>");
  EXPECT_EQ(error, kHttpErrorHeaderNotFound);
  EXPECT_EQ(index, 2u);
}

TEST(InternetHeader, NumbersAndBufferSizes) {
  const Response r = Sample();
  DWORD number = 0, length = sizeof number;
  EXPECT_EQ(Answer(r, kHttpQueryStatusCode | kHttpQueryFlagNumber, &number, &length, nullptr), 0u);
  EXPECT_EQ(number, 206u);
  EXPECT_EQ(length, sizeof number);
  // Past 32 bits, and not digits: not a number.
  EXPECT_EQ(Answer(r, kHttpQueryContentLength | kHttpQueryFlagNumber, &number, &length, nullptr),
            kHttpErrorInvalidHeader);
  EXPECT_EQ(Answer(r, kHttpQueryStatusText | kHttpQueryFlagNumber, &number, &length, nullptr),
            kHttpErrorInvalidHeader);
  length = 2;
  EXPECT_EQ(Answer(r, kHttpQueryStatusCode | kHttpQueryFlagNumber, &number, &length, nullptr),
            kErrorInsufficientBuffer);
  EXPECT_EQ(length, sizeof number);
  // Text needs room for its terminator; the size needed counts it.
  char small[9];
  length = sizeof small;
  EXPECT_EQ(Answer(r, kHttpQueryContentType, small, &length, nullptr), kErrorInsufficientBuffer);
  EXPECT_EQ(length, 10u);
  length = 10;
  char exact[10];
  EXPECT_EQ(Answer(r, kHttpQueryContentType, exact, &length, nullptr), 0u);
  EXPECT_STREQ(exact, "text/html");
  // Success reports 9, the characters without the terminator, where the failed call asked for 10.
  EXPECT_EQ(length, 9u);
  // Unknown flag bits are refused.
  EXPECT_EQ(Answer(r, kHttpQueryContentType | 0x00010000u, exact, &length, nullptr), kErrorInvalidParameter);
}

}  // namespace
