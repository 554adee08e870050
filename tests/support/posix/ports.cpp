/*
 * Reserves a loopback port by binding a socket to port 0 and reading back the number the system
 * chose. A static keeps that socket between calls.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

int ClosedPort() {
  static int held = -1;
  if (held >= 0) close(held);
  held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (held < 0 || bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(held, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (held >= 0) close(held);
    // Without this reset the next call would close a descriptor number that may by then belong to
    // something else.
    held = -1;
    return 0;
  }
  return ntohs(a.sin_port);
}

}  // namespace test_support
