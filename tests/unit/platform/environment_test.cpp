#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/environment.h"

namespace {

constexpr char kName[] = "RELAYCOMMS_ENVIRONMENT_TEST";

// As a host changes its environment: on Windows through the system's call,
// which the C runtime's copy (getenv) does not follow.
void SetVariable(const char* value) {
#ifdef _WIN32
  SetEnvironmentVariableA(kName, value);
#else
  if (value)
    setenv(kName, value, 1);
  else
    unsetenv(kName);
#endif
}

struct Unset {
  ~Unset() { SetVariable(nullptr); }
};

TEST(EnvironmentSetting, FollowsTheProcessEnvironmentAsItChanges) {
  Unset unset;
  EXPECT_EQ(EnvironmentSetting(kName), "");
  SetVariable("Z:\\certs\\ca.pem");
  EXPECT_EQ(EnvironmentSetting(kName), "Z:\\certs\\ca.pem");
  SetVariable("second");
  EXPECT_EQ(EnvironmentSetting(kName), "second");
  SetVariable("");
  EXPECT_EQ(EnvironmentSetting(kName), "");
  SetVariable(nullptr);
  EXPECT_EQ(EnvironmentSetting(kName), "");

  const std::string longValue(5000, 'x');  // past the first, stack-sized read
  SetVariable(longValue.c_str());
  EXPECT_EQ(EnvironmentSetting(kName), longValue);
}

TEST(GetEnvironmentVariableA, ABufferTooSmallGetsTheSizeNeeded) {
  Unset unset;
  SetVariable("abc");
  char buffer[8] = "zzzzzzz";
  EXPECT_EQ(GetEnvironmentVariableA(kName, buffer, 3), 4u);
  EXPECT_EQ(GetEnvironmentVariableA(kName, nullptr, 0), 4u);
  EXPECT_EQ(GetEnvironmentVariableA(kName, buffer, 4), 3u);
  EXPECT_STREQ(buffer, "abc");
  SetVariable(nullptr);
  EXPECT_EQ(GetEnvironmentVariableA(kName, buffer, sizeof buffer), 0u);
}

}  // namespace
