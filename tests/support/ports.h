// Loopback ports for tests that need a connection refused.
#pragma once

namespace test_support {

// A loopback port with nothing listening (0 if none could be had). The
// socket stays bound, without listen, until the next call or the end of the
// process, so connects are refused and no server that another test starts
// meanwhile can take the port.
int ClosedPort();

}  // namespace test_support
