// The TCP connection stream, driven by the notification thread.
#include <algorithm>
#include <cstring>

#include "internal.h"

namespace zelcomms {

namespace {

constexpr std::size_t kInBufferSize = 64 * 1024;
constexpr std::size_t kDirectRead = 4096;
// What Write keeps for a peer that does not read: beyond this, Write refuses
// instead of growing without bound.
constexpr std::uint64_t kMaxQueued = 64ull * 1024 * 1024;
// Read-ready calls for one stream before the others get their turn.
constexpr int kReadBurst = 16;

}  // namespace

// ------------------------------------------------------------- ConnStream

ConnStream::ConnStream(INetStreamNotify* sink) : sink_(sink) { sink_->AddRef(); }

ConnStream::~ConnStream() {
  if (fd_ != kNoSocket) sock::Close(fd_);
}

std::uint32_t ConnStream::QueryInterface(const relaycomms::Guid& iid, void** out) {
  if (!out) return kStreamInvalidArg;
  if (iid == kIID_IUnknownBase || iid == kIID_INetStream) {
    AddRef();
    *out = static_cast<INetStream*>(this);
    return 0;
  }
  return kStreamNoInterface;
}

std::uint32_t ConnStream::AddRef() { return refs_.fetch_add(1) + 1; }

std::uint32_t ConnStream::Release() {
  std::uint32_t left = refs_.fetch_sub(1) - 1;
  // A query made while the last release waits must not release it again.
  if (left == 0 && !dying_.exchange(true)) LastRelease();
  return left;
}

void ConnStream::StopNotifications() {
  // A running notification may be draining a flood; from now on it reads
  // nothing more, so it ends soon.
  stopping_ = true;
  std::unique_lock<std::mutex> lock(notifyMutex_);
  stopped_ = true;
  // On the notification thread a running notification is the caller's own
  // stack: waiting for it would never end.
  if (!Reactor::Get().OnThread()) notifyDone_.wait(lock, [this] { return !inflight_; });
}

bool ConnStream::InNotification() const { return inflight_.load() && Reactor::Get().OnThread(); }

template <class F>
bool ConnStream::Notify(F&& call) {
  INetStreamNotify* sink;
  {
    std::lock_guard<std::mutex> lock(notifyMutex_);
    if (stopped_ || !sink_) return false;
    inflight_ = true;
    sink = sink_;
  }
  // The pin keeps the sink alive when the stream is released from inside
  // this very call.
  sink->AddRef();
  call(sink);
  sink->Release();
  {
    std::lock_guard<std::mutex> lock(notifyMutex_);
    inflight_ = false;
  }
  notifyDone_.notify_all();
  return true;
}

void ConnStream::LastRelease() {
  StopNotifications();
  bool standing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    standing = state_ == State::Up && !closeReported_;
    closeReported_ = true;
    CloseTransportLocked();
    state_ = State::Closed;
  }
  INetStreamNotify* sink;
  {
    std::lock_guard<std::mutex> lock(notifyMutex_);
    sink = sink_;
    sink_ = nullptr;
  }
  // The owner learns here that the connection it dropped is gone.
  if (standing && sink) sink->OnNetClose(0);
  if (sink) sink->Release();
  std::shared_ptr<ConnStream> self = std::move(self_);
  self.reset();  // may delete this
}

std::uint32_t ConnStream::Open(std::uintptr_t argument) {
  const char* text = reinterpret_cast<const char*>(argument);
  if (!text) return kStreamInvalidArg;
  std::string s(text);
  std::string host, port;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return kStreamInvalidArg;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string::npos) return kStreamInvalidArg;
    // The port follows the last colon, so a bare IPv6 literal works too
    // ("::1:443"), as callers format "%s:%ld".
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos)
    return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != State::Idle) return kStreamFailed;
  host_ = host;
  port_ = port;
  return 0;
}

std::string ConnStream::Host() {
  std::lock_guard<std::mutex> lock(mutex_);
  return host_;
}

bool ConnStream::StartNextAddressLocked() {
  while (nextAddress_ < addresses_.size()) {
    const auto& addr = addresses_[nextAddress_++];
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(addr.data());
    Socket fd = sock::OpenStream(sa->sa_family);
    if (fd == kNoSocket) {
      lastError_ = sock::LastError();
      continue;
    }
    if (!sock::StartConnect(fd, sa, addr.size(), &lastError_)) {
      sock::Close(fd);
      continue;
    }
    // Even a connection that stands at once is reported through the
    // notification thread: the caller expects "not yet established".
    if (!id_) id_ = Reactor::Get().NewId();
    if (!Reactor::Get().Watch(id_, shared_from_this(), fd)) {
      lastError_ = sock::LastError();
      sock::Close(fd);
      continue;
    }
    fd_ = fd;
    return true;
  }
  return false;
}

std::uint32_t ConnStream::Connect() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ != State::Idle || host_.empty()) return kStreamFailed;
  std::string host = host_, port = port_;
  lock.unlock();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  sock::Startup();
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);

  lock.lock();
  if (state_ != State::Idle) {
    if (list) freeaddrinfo(list);
    return kStreamFailed;
  }
  state_ = State::Connecting;
  if (rc == 0) {
    for (addrinfo* a = list; a; a = a->ai_next) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(a->ai_addr);
      addresses_.emplace_back(p, p + a->ai_addrlen);
    }
    freeaddrinfo(list);
    if (!StartNextAddressLocked()) {
      state_ = State::Failed;
      failError_ = lastError_ ? NetError(lastError_) : kNetErrorRefused;
    }
  } else {
    state_ = State::Failed;
    failError_ = kNetErrorHostNotFound;
  }
  if (state_ == State::Failed) {
    lock.unlock();
    Reactor::Get().Post(shared_from_this());
  }
  return kStreamPending;
}

void ConnStream::ServicePosted() {
  if (readRequested_.exchange(false)) {
    State state;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state = state_;
    }
    // Also once the close was reported: what arrived before it still waits
    // above this stream (decrypted bytes, the receiver's own buffer).
    if (state == State::Up || state == State::Closed) {
      Notify([](INetStreamNotify* s) { s->OnReadReady(); });
      if (state == State::Up) ServiceRead();
    }
  }
  bool endedAbove;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    endedAbove = endedAbove_ && state_ == State::Up && !closeReported_;
  }
  if (endedAbove) ReportClose();
  std::uint32_t error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Failed || failReported_) return;
    failReported_ = true;
    error = failError_;
  }
  Notify([&](INetStreamNotify* s) { s->OnNetConnect(error); });
}

void ConnStream::RequestRead() {
  // One request outstanding at a time: a caller that asks on every step of
  // its own loop cannot fill the notification thread's queue.
  if (readRequested_.exchange(true)) return;
  Reactor::Get().Post(shared_from_this());
}

void ConnStream::EndFromAbove(std::uint32_t error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (endedAbove_) return;
    endedAbove_ = true;
    endedAboveError_ = error;
  }
  // Usually called inside a read-ready call, which ServiceRead checks when
  // it returns; the post covers a read made outside a notification.
  Reactor::Get().Post(shared_from_this());
}

void ConnStream::CompleteConnect() {
  std::uint32_t failed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Connecting || fd_ == kNoSocket) return;
    int err = sock::PendingError(fd_);
    if (sock::ConnectPending(err)) return;
    if (err == 0) {
      // A completed connect with an error state still pending shows in
      // getpeername; an established one has a peer.
      if (!sock::HasPeer(fd_)) return;
      state_ = State::Up;
      drained_ = false;
    } else {
      lastError_ = err;
      CloseTransportLocked();
      if (StartNextAddressLocked()) return;
      state_ = State::Failed;
      failReported_ = true;
      failed = NetError(err);
    }
  }
  if (failed) {
    Notify([&](INetStreamNotify* s) { s->OnNetConnect(failed); });
    return;
  }
  Notify([](INetStreamNotify* s) { s->OnNetConnect(0); });
  Notify([](INetStreamNotify* s) { s->OnWriteReady(); });
  ServiceRead();
}

void ConnStream::HandleEvents(std::uint32_t events) {
  State state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state = state_;
  }
  if (state == State::Connecting) {
    CompleteConnect();
    return;
  }
  if (state != State::Up) return;
  bool writeReady = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (events & kEventWritable) {
      FlushLocked();
      if (writeBlocked_ && out_.size() == outOffset_) {
        writeBlocked_ = false;
        writeReady = true;
      }
    }
    const std::uint32_t incoming = kEventReadable | kEventPeerClosed | kEventError;
    if (events & incoming) drained_ = false;
    if (events & kEventPeerClosed) peerClosed_ = true;
    if (events & kEventError) {
      if (fd_ != kNoSocket)
        if (int err = sock::PendingError(fd_)) socketError_ = err;
      peerClosed_ = true;
    }
  }
  if (writeReady) Notify([](INetStreamNotify* s) { s->OnWriteReady(); });
  if (events & (kEventReadable | kEventPeerClosed | kEventError)) ServiceRead();
}

void ConnStream::ServiceRead() {
  for (int round = 0;; ++round) {
    std::uint64_t before;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ != State::Up) return;
      if (endedAbove_) break;
      if (inLength_ == 0 && (drained_ || eof_)) break;
      before = consumed_;
    }
    if (round == kReadBurst) {
      Reactor::Get().Requeue(shared_from_this());
      return;
    }
    if (!Notify([](INetStreamNotify* s) { s->OnReadReady(); })) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (endedAbove_) break;
      // A receiver that took nothing is not reading now (its own queue may
      // be full): it asks again with RequestRead once it has room, and the
      // next arrival asks too. Without this a stalled receiver would spin
      // the thread.
      if (consumed_ == before) break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Up || closeReported_) return;
    // The close is reported once every byte before it has been taken: a
    // receiver that paused with bytes still waiting (here or in the kernel)
    // hears of the close only after it has read them. A socket error or the
    // end of the TLS stream ends the connection at once.
    bool down = endedAbove_ || socketError_ || (eof_ && inLength_ == 0);
    if (!down) return;
  }
  ReportClose();
}

void ConnStream::ReportClose() {
  std::uint32_t error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closeReported_) return;
    closeReported_ = true;
    error = socketError_ ? NetError(socketError_) : endedAboveError_;
    CloseTransportLocked();
    state_ = State::Closed;
  }
  Notify([&](INetStreamNotify* s) { s->OnNetClose(error); });
}

void ConnStream::Abort() {
  {
    std::lock_guard<std::mutex> lock(notifyMutex_);
    stopped_ = true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  closeReported_ = true;
  CloseTransportLocked();
  state_ = State::Closed;
}

void ConnStream::CloseTransportLocked() {
  if (id_) {
    Reactor::Get().Forget(id_);
  }
  if (fd_ != kNoSocket) {
    // Whatever the kernel takes now still leaves (a TLS close alert, say);
    // a peer that does not read loses the rest.
    FlushLocked();
    sock::ShutdownAndClose(fd_);
    fd_ = kNoSocket;
  }
}

void ConnStream::FlushLocked() {
  while (fd_ != kNoSocket && outOffset_ < out_.size()) {
    long n = sock::Send(fd_, out_.data() + outOffset_, out_.size() - outOffset_);
    if (n > 0) {
      outOffset_ += static_cast<std::size_t>(n);
      continue;
    }
    const int err = n < 0 ? sock::LastError() : 0;
    if (n < 0 && sock::Interrupted(err)) continue;
    if (n < 0 && !sock::WouldBlock(err)) {
      socketError_ = err;
      out_.clear();
      outOffset_ = 0;
    }
    return;
  }
  out_.clear();
  outOffset_ = 0;
}

bool ConnStream::CanQueue(std::uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::Up && (out_.size() - outOffset_) + length <= kMaxQueued;
}

std::uint32_t ConnStream::Write(const void* data, std::uint32_t length, std::uint32_t* count) {
  if (!count || (!data && length)) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != State::Up || fd_ == kNoSocket || socketError_) return kStreamFailed;
  if ((out_.size() - outOffset_) + std::uint64_t{length} > kMaxQueued) return kStreamFailed;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t sent = 0;
  if (outOffset_ == out_.size()) {
    while (sent < length) {
      long n = sock::Send(fd_, p + sent, length - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      const int err = n < 0 ? sock::LastError() : 0;
      if (n < 0 && sock::Interrupted(err)) continue;
      if (n < 0 && !sock::WouldBlock(err)) {
        socketError_ = err;
        return kStreamFailed;
      }
      break;
    }
  }
  if (sent < length) {
    if (outOffset_ > 0 && outOffset_ == out_.size()) {
      out_.clear();
      outOffset_ = 0;
    }
    out_.insert(out_.end(), p + sent, p + length);
    writeBlocked_ = true;
  }
  *count = length;
  return 0;
}

// 1 bytes placed, 0 end of stream, -1 nothing waits yet, -2 failure.
int ConnStream::ReadRaw(void* buffer, std::size_t capacity, std::size_t* count) {
  *count = 0;
  if (stopping_) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (inLength_ == 0) {
    if (fd_ == kNoSocket || eof_) return socketError_ ? -2 : 0;
    if (in_.empty()) in_.resize(kInBufferSize);
    // Large reads (TLS record bodies) go straight to the caller; small ones
    // (record headers) fill the buffer so that one recv serves many.
    const bool direct = capacity >= kDirectRead;
    for (;;) {
      long n = direct ? sock::Recv(fd_, buffer, capacity) : sock::Recv(fd_, in_.data(), in_.size());
      if (n > 0 && direct) {
        consumed_ += static_cast<std::size_t>(n);
        *count = static_cast<std::size_t>(n);
        return 1;
      }
      if (n > 0) {
        inOffset_ = 0;
        inLength_ = static_cast<std::size_t>(n);
        break;
      }
      if (n == 0) {
        eof_ = true;
        return 0;
      }
      const int err = sock::LastError();
      if (sock::Interrupted(err)) continue;
      if (sock::WouldBlock(err)) {
        drained_ = true;
        return -1;
      }
      socketError_ = err;
      eof_ = true;
      return -2;
    }
  }
  std::size_t k = std::min(capacity, inLength_);
  std::memcpy(buffer, in_.data() + inOffset_, k);
  inOffset_ += k;
  inLength_ -= k;
  consumed_ += k;
  *count = k;
  return 1;
}

std::uint32_t ConnStream::Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) {
  if (!count || (!buffer && capacity)) return kStreamInvalidArg;
  std::size_t n = 0;
  int r = capacity ? ReadRaw(buffer, capacity, &n) : -1;
  if (r == -2) return kStreamFailed;
  *count = static_cast<std::uint32_t>(n);
  return 0;
}

}  // namespace zelcomms
