// The stream socket: the module's only path to the game server. It owns the
// stream library's connection stream and, in SSLSocket, the TLS stream on
// top of it, and turns the library's notifications (through its sink,
// CSslSockNotify) into event operations that subclasses override.
//
// No lock of its own: Create, Connect, Close and destruction run on the
// owner's thread, Send on a host thread under the owner's send lock, the
// event operations on the library's notification thread. Close (and so
// destruction) waits for a notification that is running in the socket on
// another thread, so it must not be called while holding a lock that the
// event operations take; called from inside a notification it does not wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "relaycomms/zelcomms.h"

class StreamSocket {
 public:
  StreamSocket() = default;
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  virtual ~StreamSocket();
  virtual void Close();
  virtual bool Connect(const char* host, long port);
  virtual std::int32_t Send(const std::uint8_t* data, std::uint32_t length);
  virtual std::int32_t Receive(std::uint8_t* buffer, std::uint32_t capacity);
  // Holds the given sink, taking over the caller's reference; false (and
  // nothing changes) when one is held already.
  virtual bool SetSockNotify(INetStreamNotify* sink);
  // The held sink with a new reference for the caller.
  virtual bool GetSockNotify(INetStreamNotify** out);
  virtual void OnReceive(std::uint32_t error);
  virtual void OnSend(std::uint32_t error);
  virtual void OnConnect(std::uint32_t error);
  virtual void OnClose(std::uint32_t error);

 protected:
  // Exchanged whole, so a close on the notification thread and one on the
  // owner's thread never release the same reference twice.
  std::atomic<INetStream*> m_pcStream{nullptr};
  std::atomic<INetStreamNotify*> m_pcNotify{nullptr};
};

class SSLSocket : public StreamSocket {
 public:
  SSLSocket();
  ~SSLSocket() override;
  void Close() override;
  bool Connect(const char* host, long port) override;
  std::int32_t Send(const std::uint8_t* data, std::uint32_t length) override;
  std::int32_t Receive(std::uint8_t* buffer, std::uint32_t capacity) override;
  bool GetSockNotify(INetStreamNotify** out) override;
  // The transport attempt ended; a failure goes on to OnConnect, success
  // waits for the end of the handshake.
  virtual void OnNetConnect(std::uint32_t error);

  // Creates the sink, the connection stream and the TLS stream on it.
  bool Create();

  // Close without its log line. A subclass's destructor calls it first, so
  // that no notification runs into an object that is half destroyed; the
  // destructors below then find nothing left to release.
  void ReleaseStreams();

  // The sink enters the socket through this gate. Once a close has begun,
  // only the closing thread gets in (the library reports the close on it);
  // the close waits until other threads have left.
  bool EnterNotification();
  void LeaveNotification();

  // Asks the library for a read-ready notification again: a receiver that
  // stopped reading while its queue was full calls this once it has room.
  // Safe from any thread while the socket exists.
  void RequestRead();

  // True once a close has released the TLS stream: a handshake step that was
  // running then has not completed a handshake, whatever IsHandshaking says.
  bool TlsGone() const { return m_pcSslStream.load() == nullptr; }

  // Handshake queries of the sink.
  std::uint32_t IsHandshaking();
  bool HandshakeStep();
  std::uint32_t GetPendingCount();

  // Logs why the connection to the game server could not be made: the
  // transport's error (netError, a Windows sockets code) or, for 0, the TLS
  // stream's reason for the failed handshake.
  void LogConnectFailure(std::uint32_t netError);

  // Written by the sink on the notification thread, read by the owner.
  std::atomic<std::uint8_t> m_bNetConnected{0};  // the transport came up; never cleared
  std::atomic<std::int32_t> m_bConnected{0};     // the secure channel stands

 protected:
  std::atomic<INetStream*> m_pcSslStream{nullptr};

 private:
  struct ThreadCount {
    std::thread::id thread;
    int count;
  };
  char address_[512] = "";  // "host:port" of the last Connect
  std::mutex streamUse_;    // RequestRead against the release of the TLS stream
  std::mutex gateMutex_;
  std::condition_variable gateIdle_;
  bool closing_ = false;
  std::vector<std::thread::id> closers_;  // threads inside ReleaseStreams
  std::vector<ThreadCount> inside_;       // notifications running in the socket
};

// Holds the socket's notification gate for one sink call.
class NotificationScope {
 public:
  explicit NotificationScope(SSLSocket* socket)
      : socket_(socket && socket->EnterNotification() ? socket : nullptr) {}
  ~NotificationScope() {
    if (socket_) socket_->LeaveNotification();
  }
  explicit operator bool() const { return socket_ != nullptr; }
  NotificationScope(const NotificationScope&) = delete;
  NotificationScope& operator=(const NotificationScope&) = delete;

 private:
  SSLSocket* socket_;
};
