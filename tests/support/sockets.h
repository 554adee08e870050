// The few socket calls that the in-process test servers make, the same on
// both systems (Winsock under Wine maps onto the build machine's sockets).
#pragma once

#include <cstddef>
#include <cstdint>

namespace rctest::sockets {

using Handle = std::intptr_t;  // a socket
constexpr Handle kNone = -1;

// Bound to 127.0.0.1 at a free port, which *port receives, and not yet
// listening (connects are refused); kNone on failure.
Handle BindLoopback(int* port);
// The same, listening.
Handle ListenLoopback(int* port);
// Connected to 127.0.0.1:port; kNone when nothing accepts there.
Handle ConnectLoopback(int port);
Handle Accept(Handle listener);
// Never raises SIGPIPE; the count or -1.
long Send(Handle s, const char* data, std::size_t length);
long Recv(Handle s, char* data, std::size_t length);
void Close(Handle s);
// Ends what this side sends; the peer reads the end.
void ShutdownSend(Handle s);
// Two connected sockets: Wake(pair[1]) makes pair[0] readable.
bool WakePair(Handle pair[2]);
void Wake(Handle h);
// Waits until `s` is readable (or has ended; writable, with forWrite) or
// `wake` is readable: 1 for `s`, 0 for `wake`, -1 for an error.
int Wait(Handle s, bool forWrite, Handle wake);

// Sends or receives all `length` bytes; false when the stream fails or ends first.
inline bool SendAll(Handle s, const char* data, std::size_t length) {
  while (length) {
    long n = Send(s, data, length);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}
inline bool RecvAll(Handle s, char* data, std::size_t length) {
  while (length) {
    long n = Recv(s, data, length);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace rctest::sockets
