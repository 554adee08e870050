#include <gtest/gtest.h>

#include <string>

#include "platform/debug_output.h"

namespace {

void Capture(const char* text, void* ctx) { static_cast<std::string*>(ctx)->append(text); }

TEST(DebugOutput, CaptureSeesExactTextAndCanBeRemoved) {
  std::string seen;
  SetDebugOutputCapture(&Capture, &seen);
  OutputDebugStringA("first line\n");
  OutputDebugStringA(nullptr);
  OutputDebugStringA("second\n");
  EXPECT_EQ(seen, "first line\nsecond\n");
  EXPECT_EQ(SetDebugOutputCapture(nullptr, nullptr), &Capture);
  OutputDebugStringA("dropped\n");
  EXPECT_EQ(seen, "first line\nsecond\n");
}

}  // namespace
