// Socket calls on Linux.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "../socket_ops.h"

namespace zelcomms {

// Maps errno to Windows sockets codes, so sinks see the same numbers on both systems: ECONNREFUSED
// becomes 10061, and a value not listed becomes 10022.
std::uint32_t NetError(int err) {
  switch (err) {
    case 0: return 0;
    case ECONNREFUSED: return 10061;
    case ETIMEDOUT: return 10060;
    case ECONNRESET: return 10054;
    case ECONNABORTED: return 10053;
    case ENETUNREACH: return 10051;
    case EHOSTUNREACH: return 10065;
    case EADDRNOTAVAIL: return 10049;
    case EPIPE: return 10058;
    case ENETDOWN: return 10050;
    default: return 10022;
  }
}

namespace sock {

void Startup() {}
// Valid only straight after the failing call, before another one overwrites errno.
int LastError() { return errno; }
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool Interrupted(int err) { return err == EINTR; }
bool ConnectPending(int err) { return err == EINPROGRESS || err == EALREADY; }

Socket OpenStream(int family) {
  // Both flags are set at creation, leaving no moment in which a fork and exec could inherit the
  // descriptor.
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return kNoSocket;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool StartConnect(Socket fd, const sockaddr* address, std::size_t length, int* err) {
  // A connect that completes at once returns true just like a pending one; *err is written only on
  // false.
  if (connect(fd, address, static_cast<socklen_t>(length)) == 0 || errno == EINPROGRESS) return true;
  *err = errno;
  return false;
}

int PendingError(Socket fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a second call would not see the same error.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

bool HasPeer(Socket fd) {
  sockaddr_storage peer;
  socklen_t plen = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
}

long Send(Socket fd, const void* data, std::size_t length) {
  // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE, which by
  // default ends the process.
  return send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

long Recv(Socket fd, void* buffer, std::size_t capacity) { return recv(fd, buffer, capacity, MSG_DONTWAIT); }

void ShutdownAndClose(Socket fd) {
  shutdown(fd, SHUT_WR);
  close(fd);
}

void Close(Socket fd) { close(fd); }

}  // namespace sock

}  // namespace zelcomms
