/*
 * Wraps blocking IPv4 loopback sockets behind a Handle, with kNone standing for a socket that
 * could not be had. Listening builds on binding, which reports the port the system picked. A wake
 * pair is a pipe: Wait polls a socket together with its read end, so a byte written by Wake from
 * another thread ends the wait.
 */
#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rctest::sockets {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

Handle BindLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return kNone;
  // Port 0 asks the system for a free port; getsockname then tells which one it gave.
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return kNone;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

Handle ListenLoopback(int* port) {
  Handle fd = BindLoopback(port);
  if (fd != kNone && listen(static_cast<int>(fd), 16) != 0) {
    close(static_cast<int>(fd));
    return kNone;
  }
  return fd;
}

Handle ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return kNone;
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return kNone;
  }
  return fd;
}

Handle Accept(Handle listener) {
  int fd = accept(static_cast<int>(listener), nullptr, nullptr);
  return fd < 0 ? kNone : fd;
}

long Send(Handle s, const char* data, std::size_t length) {
  // MSG_NOSIGNAL turns a send to a closed peer into a -1 result instead of a SIGPIPE that would
  // end the process. The result can be less than length.
  return send(static_cast<int>(s), data, length, MSG_NOSIGNAL);
}

long Recv(Handle s, char* data, std::size_t length) { return recv(static_cast<int>(s), data, length, 0); }

void Close(Handle s) {
  if (s != kNone) close(static_cast<int>(s));
}

// Closes only the sending direction: the peer reads an end of stream, while this side can still
// receive.
void ShutdownSend(Handle s) { shutdown(static_cast<int>(s), SHUT_WR); }

bool WakePair(Handle pair[2]) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // The first handle is the read end, for Wait; the second is the write end, for Wake.
  pair[0] = fds[0];
  pair[1] = fds[1];
  return true;
}

void Wake(Handle h) {
  if (write(static_cast<int>(h), "x", 1) < 0) {
  }
}

// Returns 1 when the socket is ready, 0 when woken and -1 on failure, with no time limit. The wake
// handle is checked first, so it wins when both are ready. Its byte is not read here, so later
// waits on the same pair return 0 at once.
int Wait(Handle s, bool forWrite, Handle wake) {
  for (;;) {
    pollfd fds[2] = {{static_cast<int>(s), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
                     {static_cast<int>(wake), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) return -1;
    if (fds[1].revents) return 0;
    // For reading, a hangup or error counts as ready, so that the following Recv reports it. For
    // writing, either one without POLLOUT gives -1.
    if (fds[0].revents & (forWrite ? POLLOUT : (POLLIN | POLLHUP | POLLERR))) return 1;
    if (fds[0].revents) return -1;
  }
}

}  // namespace rctest::sockets
