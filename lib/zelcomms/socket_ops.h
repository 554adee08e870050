// The few socket calls the connection stream makes, one implementation per
// system. Error values are the system's own (errno, or a Windows sockets
// code); NetError turns them into what the sink hears.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace zelcomms {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
#endif

namespace sock {

// Once per process before the first name look-up.
void Startup();
int LastError();
bool WouldBlock(int err);
bool Interrupted(int err);
// A connect that is still under way (from connect or SO_ERROR).
bool ConnectPending(int err);
// A non-blocking, not inherited stream socket with Nagle off, or kNoSocket.
Socket OpenStream(int family);
// Starts a non-blocking connect; false with *err on a failure at once.
bool StartConnect(Socket fd, const sockaddr* address, std::size_t length, int* err);
// The socket's pending error (0 none), or the error of asking.
int PendingError(Socket fd);
bool HasPeer(Socket fd);
// Bytes sent (>= 0), or -1 with LastError().
long Send(Socket fd, const void* data, std::size_t length);
// Bytes read, 0 at the end of the stream, or -1 with LastError().
long Recv(Socket fd, void* buffer, std::size_t capacity);
// Ends sending, then the socket.
void ShutdownAndClose(Socket fd);
void Close(Socket fd);

}  // namespace sock

// Windows sockets code of an error value above; 11001 stands for a host
// that was not found.
std::uint32_t NetError(int err);
constexpr std::uint32_t kNetErrorHostNotFound = 11001;

}  // namespace zelcomms
