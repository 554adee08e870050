/*
 * Implements the socket calls with Winsock, over IPv4 loopback, and reports failures as kNone, -1
 * or false. BindLoopback and ConnectLoopback start Winsock before they make a socket; the other
 * calls work on sockets that exist already and rely on that start.
 */
#include "support/sockets.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace rctest::sockets {

namespace {

bool Ready() {
  // The static runs WSAStartup once, even when threads arrive together; a failure is remembered,
  // and later attempts to make a socket then give kNone.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SOCKET S(Handle h) { return static_cast<SOCKET>(h); }

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

Handle BindLoopback(int* port) {
  SOCKET s = Ready() ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
  if (s == INVALID_SOCKET) return kNone;
  // Port 0 lets the system choose a free port; getsockname then overwrites a with the address that
  // holds it.
  sockaddr_in a = Loopback(0);
  int len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    closesocket(s);
    return kNone;
  }
  *port = ntohs(a.sin_port);
  return static_cast<Handle>(s);
}

Handle ListenLoopback(int* port) {
  Handle s = BindLoopback(port);
  if (s != kNone && listen(S(s), 16) != 0) {
    closesocket(S(s));
    return kNone;
  }
  return s;
}

Handle ConnectLoopback(int port) {
  SOCKET s = Ready() ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
  if (s == INVALID_SOCKET) return kNone;
  sockaddr_in a = Loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return kNone;
  }
  return static_cast<Handle>(s);
}

Handle Accept(Handle listener) {
  SOCKET s = accept(S(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNone : static_cast<Handle>(s);
}

long Send(Handle s, const char* data, std::size_t length) {
  return send(S(s), data, static_cast<int>(length), 0);
}

long Recv(Handle s, char* data, std::size_t length) { return recv(S(s), data, static_cast<int>(length), 0); }

void Close(Handle s) {
  // kNone is accepted, so a caller can close the result of a failed call without testing it.
  if (s != kNone) closesocket(S(s));
}

void ShutdownSend(Handle s) { shutdown(S(s), SD_SEND); }

bool WakePair(Handle pair[2]) {
  // Winsock has no pipes to poll: a connected loopback pair stands in.
  int port = 0;
  Handle listener = ListenLoopback(&port);
  if (listener == kNone) return false;
  Handle writer = ConnectLoopback(port);
  // The connection completes in the listener's backlog before it is accepted, so one thread can
  // make both ends in turn.
  Handle reader = writer != kNone ? Accept(listener) : kNone;
  Close(listener);
  if (reader == kNone) {
    Close(writer);
    return false;
  }
  pair[0] = reader;
  pair[1] = writer;
  return true;
}

void Wake(Handle h) { send(S(h), "x", 1, 0); }

int Wait(Handle s, bool forWrite, Handle wake) {
  for (;;) {
    WSAPOLLFD fds[2] = {{S(s), static_cast<SHORT>(forWrite ? POLLWRNORM : POLLRDNORM), 0},
                        {S(wake), POLLRDNORM, 0}};
    if (WSAPoll(fds, 2, -1) < 0) return -1;
    // Checked first, so a wake wins when both are ready. The byte is not read here: until someone
    // receives it, later waits return 0 as well.
    if (fds[1].revents) return 0;
    // When waiting to read, a hang-up or error counts as ready, because the next Recv will report
    // it. When waiting to write, either one without POLLWRNORM falls through to -1.
    if (fds[0].revents & (forWrite ? POLLWRNORM : (POLLRDNORM | POLLHUP | POLLERR))) return 1;
    if (fds[0].revents) return -1;
  }
}

}  // namespace rctest::sockets
