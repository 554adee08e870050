// Socket calls on Windows: Winsock, with non-blocking sockets that child
// processes do not inherit.
#include <mutex>

#include "../socket_ops.h"

namespace zelcomms {

// Winsock's codes are already what the sink hears.
std::uint32_t NetError(int err) { return static_cast<std::uint32_t>(err); }

namespace sock {

void Startup() {
  // Never balanced by WSACleanup: the readiness thread keeps using Winsock
  // until the process ends.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int LastError() { return WSAGetLastError(); }
bool WouldBlock(int err) { return err == WSAEWOULDBLOCK; }
bool Interrupted(int err) { return err == WSAEINTR; }
bool ConnectPending(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEALREADY; }

Socket OpenStream(int family) {
  Socket fd = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) return kNoSocket;
  u_long nonBlocking = 1;
  if (ioctlsocket(fd, FIONBIO, &nonBlocking) != 0) {
    int err = WSAGetLastError();
    closesocket(fd);
    WSASetLastError(err);
    return kNoSocket;
  }
  BOOL one = TRUE;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return fd;
}

bool StartConnect(Socket fd, const sockaddr* address, std::size_t length, int* err) {
  if (connect(fd, address, static_cast<int>(length)) == 0) return true;
  const int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return true;
  *err = e;
  return false;
}

int PendingError(Socket fd) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
  return err;
}

bool HasPeer(Socket fd) {
  sockaddr_storage peer;
  int plen = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
}

long Send(Socket fd, const void* data, std::size_t length) {
  // One call takes at most an int's worth; the callers loop.
  const int n = length > 0x40000000u ? 0x40000000 : static_cast<int>(length);
  const int r = send(fd, static_cast<const char*>(data), n, 0);
  return r == SOCKET_ERROR ? -1 : r;
}

long Recv(Socket fd, void* buffer, std::size_t capacity) {
  const int n = capacity > 0x40000000u ? 0x40000000 : static_cast<int>(capacity);
  const int r = recv(fd, static_cast<char*>(buffer), n, 0);
  return r == SOCKET_ERROR ? -1 : r;
}

void ShutdownAndClose(Socket fd) {
  shutdown(fd, SD_SEND);
  closesocket(fd);
}

void Close(Socket fd) { closesocket(fd); }

}  // namespace sock

}  // namespace zelcomms
