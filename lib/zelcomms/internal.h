// Inside the stream library: the notification thread (Reactor), the TCP
// connection stream and the TLS stream layered on it. The streams' logic is
// the same everywhere; the readiness thread, the socket calls and the TLS
// engine have one implementation per system (posix/, win32/).
#pragma once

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
#include "socket_ops.h"

namespace zelcomms {

class ConnStream;

// What the readiness thread saw on a socket, whatever the system reported.
enum : std::uint32_t {
  kEventReadable = 1u << 0,
  kEventWritable = 1u << 1,
  kEventPeerClosed = 1u << 2,  // the peer's FIN or a hang-up
  kEventError = 1u << 3,       // a socket error is pending
};

// One readiness thread for every connection stream of the process. Streams
// are found by id, so an event that was already fetched for a stream that
// has since gone finds nothing instead of a dangling pointer.
class Reactor {
 public:
  static Reactor& Get();
  bool OnThread() const;

  std::uint64_t NewId() { return nextId_.fetch_add(1) + 1; }
  bool Watch(std::uint64_t id, const std::shared_ptr<ConnStream>& stream, Socket fd);
  void Forget(std::uint64_t id);
  // Runs stream->ServicePosted() on the notification thread soon.
  void Post(const std::shared_ptr<ConnStream>& stream);
  // Notification thread only: serve the stream again after the others.
  void Requeue(const std::shared_ptr<ConnStream>& stream);

 private:
  Reactor();
  void Run();
  // Each system's: has the thread watch the stream's socket; wakes its wait.
  bool Arm(std::uint64_t id, Socket fd);
  void Wake();
  // The end of every round: posted work, then the streams requeued for
  // more reading. The vectors are the thread's scratch space.
  void ServeQueued(std::vector<std::shared_ptr<ConnStream>>& posted,
                   std::vector<std::shared_ptr<ConnStream>>& again);

  std::atomic<std::uint64_t> nextId_{0};
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ConnStream>> streams_;
  std::vector<std::shared_ptr<ConnStream>> posted_;
  std::vector<std::shared_ptr<ConnStream>> ready_;  // notification thread only
#ifdef _WIN32
  struct Watched {
    Socket fd;
    std::uint32_t arrivalBase;  // bytes waiting when the receiver stalled
    bool stalled;
  };
  static unsigned long __stdcall ThreadMain(void* reactor);
  Socket wake_ = kNoSocket;                             // a loopback datagram socket that Post writes to
  std::unordered_map<std::uint64_t, Watched> watched_;  // notification thread only
  unsigned long threadId_ = 0;
#else
  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
#endif
};

class ConnStream final : public INetStream, public std::enable_shared_from_this<ConnStream> {
 public:
  explicit ConnStream(INetStreamNotify* sink);
  ~ConnStream();
  void Pin(std::shared_ptr<ConnStream> self) { self_ = std::move(self); }

  std::uint32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) override;
  std::uint32_t RC_STDCALL AddRef() override;
  std::uint32_t RC_STDCALL Release() override;
  std::uint32_t RC_STDCALL Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) override;
  std::uint32_t RC_STDCALL Write(const void* data, std::uint32_t length, std::uint32_t* count) override;
  std::uint32_t RC_STDCALL Open(std::uintptr_t argument) override;
  std::uint32_t RC_STDCALL Connect() override;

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
  void HandleEvents(std::uint32_t events);  // kEvent* bits
#ifdef _WIN32
  // What a level-triggered wait should ask for now: readable only once the
  // kernel was drained (a stalled receiver must not spin the thread),
  // writable only while bytes wait to go. False: leave the socket out.
  bool PollInterest(Socket* fd, short* events, bool* connecting, bool* stalled);
#endif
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

  std::atomic<std::uint32_t> refs_{1};
  std::atomic<bool> dying_{false};
  std::shared_ptr<ConnStream> self_;  // the COM references keep the object

  // Notification bookkeeping (its own lock: never held while a sink runs).
  std::mutex notifyMutex_;
  std::condition_variable notifyDone_;
  INetStreamNotify* sink_;
  bool stopped_ = false;
  std::atomic<bool> inflight_{false};
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // everything below
  State state_ = State::Idle;
  std::uint64_t id_ = 0;
  Socket fd_ = kNoSocket;
  std::string host_, port_;
  std::vector<std::vector<std::uint8_t>> addresses_;  // sockaddr bytes
  std::size_t nextAddress_ = 0;
  int lastError_ = 0;
  std::uint32_t failError_ = 0;
  bool failReported_ = false;
  std::vector<std::uint8_t> out_;  // bytes the kernel has not taken yet
  std::size_t outOffset_ = 0;
  bool writeBlocked_ = false;
  std::vector<std::uint8_t> in_;
  std::size_t inOffset_ = 0, inLength_ = 0;
  bool drained_ = true;  // the last recv said "nothing more"
  bool eof_ = false;
  bool peerClosed_ = false;
  int socketError_ = 0;
  bool closeReported_ = false;
  bool endedAbove_ = false;
  std::uint32_t endedAboveError_ = 0;
  std::uint64_t consumed_ = 0;
  std::atomic<bool> readRequested_{false};
};

// The TLS engine of one SSL stream, reading and writing the connection
// stream under it. Used under the SSL stream's lock only.
class TlsSession {
 public:
  virtual ~TlsSession() = default;
  enum class Step { Done, Wait, Failed };
  // Handshake work due now; Failed leaves the reason in *failText.
  virtual Step Handshake(std::string* failText) = 0;
  virtual bool Finished() const = 0;
  // Data: *count bytes placed. Closed: the peer's close_notify. Fatal: a
  // fatal alert, bytes that are not TLS, or the transport ending without
  // close_notify.
  enum class ReadResult { Data, Wait, Closed, Fatal };
  virtual ReadResult Read(void* buffer, std::size_t capacity, std::size_t* count) = 0;
  // The whole buffer as records, or false.
  virtual bool Write(const void* data, std::size_t length) = 0;
  // Decrypted bytes waiting to be read.
  virtual std::size_t Pending() = 0;
  // Sends close_notify; the peer need not answer.
  virtual void Shutdown() = 0;
};

// A client session verifying the server as "host"; null when trust cannot
// be set up (a CA file that was named but cannot be used, say).
std::unique_ptr<TlsSession> NewTlsSession(ConnStream* conn, const std::string& host);

class SslStream final : public INetStream,
                        public ISslStreamControl,
                        public ISslStreamPending,
                        public ISslStreamFailure,
                        public IStreamReadRequest {
 public:
  SslStream() = default;
  ~SslStream();

  std::uint32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) override;
  std::uint32_t RC_STDCALL AddRef() override;
  std::uint32_t RC_STDCALL Release() override;
  std::uint32_t RC_STDCALL Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) override;
  std::uint32_t RC_STDCALL Write(const void* data, std::uint32_t length, std::uint32_t* count) override;
  std::uint32_t RC_STDCALL Open(std::uintptr_t argument) override;
  std::uint32_t RC_STDCALL Connect() override;
  std::uint32_t RC_STDCALL Reserved() override;
  std::uint32_t RC_STDCALL IsHandshaking() override;
  std::uint32_t RC_STDCALL HandshakeStep() override;
  std::uint32_t RC_STDCALL GetPending(std::uint32_t* count) override;
  std::uint32_t RC_STDCALL GetFailureText(char* buffer, std::uint32_t capacity) override;
  std::uint32_t RC_STDCALL RequestRead() override;

 private:
  bool StartLocked();
  bool Transient() const { return conn_ && conn_->InNotification(); }

  // References in the low half, and in the high half those of them taken
  // inside a notification of the connection (the owner's handshake queries).
  // The owner's last release is the one that leaves only such references:
  // it waits for the notification, whose own releases then end nothing.
  static constexpr std::uint64_t kTransient = std::uint64_t{1} << 32;
  std::atomic<std::uint64_t> refs_{1};
  std::atomic<bool> dying_{false};
  std::mutex mutex_;            // a TLS session is not safe for concurrent use
  ConnStream* conn_ = nullptr;  // one reference held
  std::unique_ptr<TlsSession> tls_;
  bool started_ = false;
  bool failed_ = false;
  std::string failText_;  // under mutex_
  // A fatal TLS error after the handshake: no close_notify may follow.
  bool fatal_ = false;
};

}  // namespace zelcomms
