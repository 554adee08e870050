// Inside the stream library: the notification thread (Reactor), the TCP
// connection stream and the TLS stream layered on it.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relaycomms/zelcomms.h"

namespace zelcomms {

class ConnStream;

// One epoll thread for every connection stream of the process. Streams are
// found by id, so an event that was already fetched for a stream that has
// since gone finds nothing instead of a dangling pointer.
class Reactor {
 public:
  static Reactor& Get();
  bool OnThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

  std::uint64_t NewId() { return m_nextId.fetch_add(1) + 1; }
  bool Watch(std::uint64_t id, const std::shared_ptr<ConnStream>& stream, int fd);
  void Forget(std::uint64_t id);
  // Runs stream->ServicePosted() on the notification thread soon.
  void Post(const std::shared_ptr<ConnStream>& stream);
  // Notification thread only: serve the stream again after the others.
  void Requeue(const std::shared_ptr<ConnStream>& stream);

 private:
  Reactor();
  void Run();

  int m_epoll = -1;
  int m_wake = -1;
  std::atomic<std::uint64_t> m_nextId{0};
  std::mutex m_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<ConnStream>> m_streams;
  std::vector<std::shared_ptr<ConnStream>> m_posted;
  std::vector<std::shared_ptr<ConnStream>> m_ready;  // notification thread only
  std::thread m_thread;
};

class ConnStream final : public INetStream, public std::enable_shared_from_this<ConnStream> {
 public:
  explicit ConnStream(INetStreamNotify* sink);
  ~ConnStream();
  void Pin(std::shared_ptr<ConnStream> self) { m_self = std::move(self); }

  std::uint32_t QueryInterface(const relaycomms::Guid& iid, void** out) override;
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  std::uint32_t Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) override;
  std::uint32_t Write(const void* data, std::uint32_t length, std::uint32_t* count) override;
  std::uint32_t Open(std::uintptr_t argument) override;
  std::uint32_t Connect() override;

  // For the SSL stream on top.
  std::string Host();
  // 1 bytes placed, 0 end of stream, -1 nothing waits yet, -2 failure.
  int ReadRaw(void* buffer, std::size_t capacity, std::size_t* count);
  bool CanQueue(std::uint64_t length);
  // No notification starts after this; waits for one that is running on
  // another thread.
  void StopNotifications();
  // True on the notification thread while a notification of this stream runs.
  bool InNotification() const;
  // The handshake on top failed: drop the transport without reporting it.
  void Abort();
  // The TLS stream on top has ended (the peer's close_notify, a fatal alert,
  // bytes that are not TLS) while TCP may stay open: the connection is
  // reported closed exactly as for a TCP close.
  void EndFromAbove(std::uint32_t error);
  // One read-ready call soon, whatever waits (IStreamReadRequest).
  void RequestRead();

  // Notification thread only.
  void HandleEvents(std::uint32_t events);
  void ServiceRead();
  void ServicePosted();

 private:
  enum class State { Idle, Connecting, Up, Failed, Closed };

  template <class F>
  bool Notify(F&& call);
  bool StartNextAddressLocked();
  void CompleteConnect();
  void FlushLocked();
  void CloseTransportLocked();
  void ReportClose();
  void LastRelease();

  std::atomic<std::uint32_t> m_refs{1};
  std::atomic<bool> m_dying{false};
  std::shared_ptr<ConnStream> m_self;  // the COM references keep the object

  // Notification bookkeeping (its own lock: never held while a sink runs).
  std::mutex m_notifyMutex;
  std::condition_variable m_notifyDone;
  INetStreamNotify* m_sink;
  bool m_stopped = false;
  std::atomic<bool> m_inflight{false};
  std::atomic<bool> m_stopping{false};

  std::mutex m_mutex;  // everything below
  State m_state = State::Idle;
  std::uint64_t m_id = 0;
  int m_fd = -1;
  std::string m_host, m_port;
  std::vector<std::vector<std::uint8_t>> m_addresses;  // sockaddr bytes
  std::size_t m_nextAddress = 0;
  int m_lastError = 0;
  std::uint32_t m_failError = 0;
  bool m_failReported = false;
  std::vector<std::uint8_t> m_out;  // bytes the kernel has not taken yet
  std::size_t m_outOffset = 0;
  bool m_writeBlocked = false;
  std::vector<std::uint8_t> m_in;
  std::size_t m_inOffset = 0, m_inLength = 0;
  bool m_drained = true;  // the last recv said "nothing more"
  bool m_eof = false;
  bool m_peerClosed = false;
  int m_socketError = 0;
  bool m_closeReported = false;
  bool m_endedAbove = false;
  std::uint32_t m_endedAboveError = 0;
  std::uint64_t m_consumed = 0;
  std::atomic<bool> m_readRequested{false};
};

class SslStream final : public INetStream,
                        public ISslStreamControl,
                        public ISslStreamPending,
                        public ISslStreamFailure,
                        public IStreamReadRequest {
 public:
  SslStream() = default;
  ~SslStream();

  std::uint32_t QueryInterface(const relaycomms::Guid& iid, void** out) override;
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  std::uint32_t Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) override;
  std::uint32_t Write(const void* data, std::uint32_t length, std::uint32_t* count) override;
  std::uint32_t Open(std::uintptr_t argument) override;
  std::uint32_t Connect() override;
  std::uint32_t Reserved() override;
  std::uint32_t IsHandshaking() override;
  std::uint32_t HandshakeStep() override;
  std::uint32_t GetPending(std::uint32_t* count) override;
  std::uint32_t GetFailureText(char* buffer, std::uint32_t capacity) override;
  std::uint32_t RequestRead() override;

 private:
  // Why the handshake failed, from the verification result or OpenSSL's
  // error queue; called with m_mutex held, before the queue is cleared.
  void NoteFailureLocked(int sslError);

  bool StartLocked();
  bool Transient() const { return m_conn && m_conn->InNotification(); }

  // References in the low half, and in the high half those of them taken
  // inside a notification of the connection (the owner's handshake queries).
  // The owner's last release is the one that leaves only such references:
  // it waits for the notification, whose own releases then end nothing.
  static constexpr std::uint64_t kTransient = std::uint64_t{1} << 32;
  std::atomic<std::uint64_t> m_refs{1};
  std::atomic<bool> m_dying{false};
  std::mutex m_mutex;  // an OpenSSL connection is not safe for concurrent use
  ConnStream* m_conn = nullptr;  // one reference held
  SSL* m_ssl = nullptr;
  bool m_started = false;
  bool m_failed = false;
  std::string m_failText;  // under m_mutex
  // A fatal TLS error after the handshake: no close_notify may follow.
  bool m_fatal = false;
};

// Windows sockets code for an errno value.
std::uint32_t NetError(int err);

}  // namespace zelcomms
