// Included by one file of a test executable whose cases talk to native TLS
// servers: under Wine 8 those connections fail now and then (a connect to
// localhost refused with 10061, or a server's close never reported; about
// half of the full Windows runs had one), and nothing shows yet whether
// Windows does the same. Until the cause is found the executable skips every
// case under Wine, with the reason; on Linux and on Windows it runs them all.
#pragma once

#include <gtest/gtest.h>

#include "support/server_process.h"

namespace rctest {

class WineGate : public ::testing::Environment {
 public:
  void SetUp() override {
    if (UnderWine()) GTEST_SKIP() << kWineIntermittent;
  }
};

inline ::testing::Environment* const kWineGate = ::testing::AddGlobalTestEnvironment(new WineGate);

}  // namespace rctest
