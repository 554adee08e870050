#include "support/server_process.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/nginx_server.h"
#include "support/ports.h"
#include "support/sockets.h"

namespace rctest {

int RunNative(const std::vector<std::string>& argv, std::string* output) {
  std::mutex lock;
  ServerProcess program;
  if (!program.Start(
          argv,
          [&](const std::string& chunk) {
            std::lock_guard<std::mutex> guard(lock);
            output->append(chunk);
          },
          true))
    return -1;
  int code = -1;
  while (!program.Ended(&code)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  program.Stop();
  return code;
}

bool LoopbackAccepts(int port) {
  sockets::Handle s = sockets::ConnectLoopback(port);
  sockets::Close(s);
  return s != sockets::kNone;
}

}  // namespace rctest

namespace rc_test {

int FreeLoopbackPort() {
  int port = 0;
  rctest::sockets::Handle s = rctest::sockets::BindLoopback(&port);
  if (s == rctest::sockets::kNone) throw std::runtime_error("no free loopback port");
  rctest::sockets::Close(s);
  return port;
}

}  // namespace rc_test

namespace test_support {

int ClosedPort() {
  // Bound without listening until the next call: connects are refused, and
  // no server that another test starts meanwhile can take the port.
  static rctest::sockets::Handle held = rctest::sockets::kNone;
  rctest::sockets::Close(held);
  int port = 0;
  held = rctest::sockets::BindLoopback(&port);
  return held == rctest::sockets::kNone ? 0 : port;
}

}  // namespace test_support
