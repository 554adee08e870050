// The TCP connection stream and the notification thread that drives it.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
constexpr std::uint64_t kWakeId = 0;

}  // namespace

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

// ---------------------------------------------------------------- Reactor

Reactor& Reactor::Get() {
  // Never destroyed: the thread runs until the process ends, and the library
  // is never unloaded (-z nodelete).
  static Reactor* reactor = new Reactor();
  return *reactor;
}

Reactor::Reactor() {
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
  m_thread = std::thread([this] { Run(); });
}

bool Reactor::Watch(std::uint64_t id, const std::shared_ptr<ConnStream>& stream, int fd) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streams[id] = stream;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  return epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Reactor::Forget(std::uint64_t id) {
  std::shared_ptr<ConnStream> keep;  // released outside the lock
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_streams.find(id);
  if (it != m_streams.end()) {
    keep = std::move(it->second);
    m_streams.erase(it);
  }
}

void Reactor::Requeue(const std::shared_ptr<ConnStream>& stream) { m_ready.push_back(stream); }

void Reactor::Post(const std::shared_ptr<ConnStream>& stream) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_posted.push_back(stream);
  }
  std::uint64_t one = 1;
  ssize_t r = write(m_wake, &one, sizeof one);
  (void)r;
}

void Reactor::Run() {
  std::vector<std::shared_ptr<ConnStream>> again, posted;
  epoll_event events[256];
  for (;;) {
    int n = epoll_wait(m_epoll, events, 256, m_ready.empty() ? -1 : 0);
    if (n < 0 && errno != EINTR) n = 0;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeId) {
        std::uint64_t v;
        ssize_t r = read(m_wake, &v, sizeof v);
        (void)r;
        continue;
      }
      std::shared_ptr<ConnStream> stream;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_streams.find(events[i].data.u64);
        if (it != m_streams.end()) stream = it->second;
      }
      if (stream) stream->HandleEvents(events[i].events);
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      posted.swap(m_posted);
    }
    for (auto& s : posted) s->ServicePosted();
    posted.clear();
    // Streams that still had data after their burst continue here, after
    // every other stream has had its events.
    again.swap(m_ready);
    for (auto& s : again) s->ServiceRead();
    again.clear();
  }
}

// ------------------------------------------------------------- ConnStream

ConnStream::ConnStream(INetStreamNotify* sink) : m_sink(sink) {
  m_sink->AddRef();
}

ConnStream::~ConnStream() {
  if (m_fd >= 0) close(m_fd);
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

std::uint32_t ConnStream::AddRef() { return m_refs.fetch_add(1) + 1; }

std::uint32_t ConnStream::Release() {
  std::uint32_t left = m_refs.fetch_sub(1) - 1;
  // A query made while the last release waits must not release it again.
  if (left == 0 && !m_dying.exchange(true)) LastRelease();
  return left;
}

void ConnStream::StopNotifications() {
  // A running notification may be draining a flood; from now on it reads
  // nothing more, so it ends soon.
  m_stopping = true;
  std::unique_lock<std::mutex> lock(m_notifyMutex);
  m_stopped = true;
  // On the notification thread a running notification is the caller's own
  // stack: waiting for it would never end.
  if (!Reactor::Get().OnThread()) m_notifyDone.wait(lock, [this] { return !m_inflight; });
}

bool ConnStream::InNotification() const {
  return m_inflight.load() && Reactor::Get().OnThread();
}

template <class F>
bool ConnStream::Notify(F&& call) {
  INetStreamNotify* sink;
  {
    std::lock_guard<std::mutex> lock(m_notifyMutex);
    if (m_stopped || !m_sink) return false;
    m_inflight = true;
    sink = m_sink;
  }
  // The pin keeps the sink alive when the stream is released from inside
  // this very call.
  sink->AddRef();
  call(sink);
  sink->Release();
  {
    std::lock_guard<std::mutex> lock(m_notifyMutex);
    m_inflight = false;
  }
  m_notifyDone.notify_all();
  return true;
}

void ConnStream::LastRelease() {
  StopNotifications();
  bool standing;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    standing = m_state == State::Up && !m_closeReported;
    m_closeReported = true;
    CloseTransportLocked();
    m_state = State::Closed;
  }
  INetStreamNotify* sink;
  {
    std::lock_guard<std::mutex> lock(m_notifyMutex);
    sink = m_sink;
    m_sink = nullptr;
  }
  // The owner learns here that the connection it dropped is gone.
  if (standing && sink) sink->OnNetClose(0);
  if (sink) sink->Release();
  std::shared_ptr<ConnStream> self = std::move(m_self);
  self.reset();  // may delete this
}

std::uint32_t ConnStream::Open(std::uintptr_t argument) {
  const char* text = reinterpret_cast<const char*>(argument);
  if (!text) return kStreamInvalidArg;
  std::string s(text);
  std::string host, port;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return kStreamInvalidArg;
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
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_state != State::Idle) return kStreamFailed;
  m_host = host;
  m_port = port;
  return 0;
}

std::string ConnStream::Host() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_host;
}

bool ConnStream::StartNextAddressLocked() {
  while (m_nextAddress < m_addresses.size()) {
    const auto& addr = m_addresses[m_nextAddress++];
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(addr.data());
    int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      m_lastError = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, sa, static_cast<socklen_t>(addr.size())) != 0 && errno != EINPROGRESS) {
      m_lastError = errno;
      close(fd);
      continue;
    }
    // Even a connection that stands at once is reported through the
    // notification thread: the caller expects "not yet established".
    if (!m_id) m_id = Reactor::Get().NewId();
    if (!Reactor::Get().Watch(m_id, shared_from_this(), fd)) {
      m_lastError = errno;
      close(fd);
      continue;
    }
    m_fd = fd;
    return true;
  }
  return false;
}

std::uint32_t ConnStream::Connect() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_state != State::Idle || m_host.empty()) return kStreamFailed;
  std::string host = m_host, port = m_port;
  lock.unlock();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);

  lock.lock();
  if (m_state != State::Idle) {
    if (list) freeaddrinfo(list);
    return kStreamFailed;
  }
  m_state = State::Connecting;
  if (rc == 0) {
    for (addrinfo* a = list; a; a = a->ai_next) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(a->ai_addr);
      m_addresses.emplace_back(p, p + a->ai_addrlen);
    }
    freeaddrinfo(list);
    if (!StartNextAddressLocked()) {
      m_state = State::Failed;
      m_failError = NetError(m_lastError ? m_lastError : ECONNREFUSED);
    }
  } else {
    m_state = State::Failed;
    m_failError = 11001;  // host not found
  }
  if (m_state == State::Failed) {
    lock.unlock();
    Reactor::Get().Post(shared_from_this());
  }
  return kStreamPending;
}

void ConnStream::ServicePosted() {
  if (m_readRequested.exchange(false)) {
    State state;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      state = m_state;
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
    std::lock_guard<std::mutex> lock(m_mutex);
    endedAbove = m_endedAbove && m_state == State::Up && !m_closeReported;
  }
  if (endedAbove) ReportClose();
  std::uint32_t error = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Failed || m_failReported) return;
    m_failReported = true;
    error = m_failError;
  }
  Notify([&](INetStreamNotify* s) { s->OnNetConnect(error); });
}

void ConnStream::RequestRead() {
  // One request outstanding at a time: a caller that asks on every step of
  // its own loop cannot fill the notification thread's queue.
  if (m_readRequested.exchange(true)) return;
  Reactor::Get().Post(shared_from_this());
}

void ConnStream::EndFromAbove(std::uint32_t error) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_endedAbove) return;
    m_endedAbove = true;
    m_endedAboveError = error;
  }
  // Usually called inside a read-ready call, which ServiceRead checks when
  // it returns; the post covers a read made outside a notification.
  Reactor::Get().Post(shared_from_this());
}

void ConnStream::CompleteConnect() {
  std::uint32_t failed = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Connecting || m_fd < 0) return;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == EINPROGRESS || err == EALREADY) return;
    if (err == 0) {
      // A completed connect with an error state still pending shows in
      // getpeername; an established one has a peer.
      sockaddr_storage peer;
      socklen_t plen = sizeof peer;
      if (getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return;
      m_state = State::Up;
      m_drained = false;
    } else {
      m_lastError = err;
      CloseTransportLocked();
      if (StartNextAddressLocked()) return;
      m_state = State::Failed;
      m_failReported = true;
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
    std::lock_guard<std::mutex> lock(m_mutex);
    state = m_state;
  }
  if (state == State::Connecting) {
    CompleteConnect();
    return;
  }
  if (state != State::Up) return;
  bool writeReady = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (events & EPOLLOUT) {
      FlushLocked();
      if (m_writeBlocked && m_out.size() == m_outOffset) {
        m_writeBlocked = false;
        writeReady = true;
      }
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) m_drained = false;
    if (events & (EPOLLRDHUP | EPOLLHUP)) m_peerClosed = true;
    if (events & EPOLLERR) {
      int err = 0;
      socklen_t len = sizeof err;
      if (m_fd >= 0 && getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err)
        m_socketError = err;
      m_peerClosed = true;
    }
  }
  if (writeReady) Notify([](INetStreamNotify* s) { s->OnWriteReady(); });
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ServiceRead();
}

void ConnStream::ServiceRead() {
  for (int round = 0;; ++round) {
    std::uint64_t before;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_state != State::Up) return;
      if (m_endedAbove) break;
      if (m_inLength == 0 && (m_drained || m_eof)) break;
      before = m_consumed;
    }
    if (round == kReadBurst) {
      Reactor::Get().Requeue(shared_from_this());
      return;
    }
    if (!Notify([](INetStreamNotify* s) { s->OnReadReady(); })) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_endedAbove) break;
      // A receiver that took nothing is not reading now (its own queue may
      // be full): it asks again with RequestRead once it has room, and the
      // next arrival asks too. Without this a stalled receiver would spin
      // the thread.
      if (m_consumed == before) break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Up || m_closeReported) return;
    // The close is reported once every byte before it has been taken: a
    // receiver that paused with bytes still waiting (here or in the kernel)
    // hears of the close only after it has read them. A socket error or the
    // end of the TLS stream ends the connection at once.
    bool down = m_endedAbove || m_socketError || (m_eof && m_inLength == 0);
    if (!down) return;
  }
  ReportClose();
}

void ConnStream::ReportClose() {
  std::uint32_t error;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closeReported) return;
    m_closeReported = true;
    error = m_socketError ? NetError(m_socketError) : m_endedAboveError;
    CloseTransportLocked();
    m_state = State::Closed;
  }
  Notify([&](INetStreamNotify* s) { s->OnNetClose(error); });
}

void ConnStream::Abort() {
  {
    std::lock_guard<std::mutex> lock(m_notifyMutex);
    m_stopped = true;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closeReported = true;
  CloseTransportLocked();
  m_state = State::Closed;
}

void ConnStream::CloseTransportLocked() {
  if (m_id) {
    Reactor::Get().Forget(m_id);
  }
  if (m_fd >= 0) {
    // Whatever the kernel takes now still leaves (a TLS close alert, say);
    // a peer that does not read loses the rest.
    FlushLocked();
    shutdown(m_fd, SHUT_WR);
    close(m_fd);
    m_fd = -1;
  }
}

void ConnStream::FlushLocked() {
  while (m_fd >= 0 && m_outOffset < m_out.size()) {
    ssize_t n = send(m_fd, m_out.data() + m_outOffset, m_out.size() - m_outOffset,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      m_outOffset += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      m_socketError = errno;
      m_out.clear();
      m_outOffset = 0;
    }
    return;
  }
  m_out.clear();
  m_outOffset = 0;
}

bool ConnStream::CanQueue(std::uint64_t length) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_state == State::Up && (m_out.size() - m_outOffset) + length <= kMaxQueued;
}

std::uint32_t ConnStream::Write(const void* data, std::uint32_t length, std::uint32_t* count) {
  if (!count || (!data && length)) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_state != State::Up || m_fd < 0 || m_socketError) return kStreamFailed;
  if ((m_out.size() - m_outOffset) + std::uint64_t{length} > kMaxQueued) return kStreamFailed;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t sent = 0;
  if (m_outOffset == m_out.size()) {
    while (sent < length) {
      ssize_t n = send(m_fd, p + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        m_socketError = errno;
        return kStreamFailed;
      }
      break;
    }
  }
  if (sent < length) {
    if (m_outOffset > 0 && m_outOffset == m_out.size()) {
      m_out.clear();
      m_outOffset = 0;
    }
    m_out.insert(m_out.end(), p + sent, p + length);
    m_writeBlocked = true;
  }
  *count = length;
  return 0;
}

// 1 bytes placed, 0 end of stream, -1 nothing waits yet, -2 failure.
int ConnStream::ReadRaw(void* buffer, std::size_t capacity, std::size_t* count) {
  *count = 0;
  if (m_stopping) return -1;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_inLength == 0) {
    if (m_fd < 0 || m_eof) return m_socketError ? -2 : 0;
    if (m_in.empty()) m_in.resize(kInBufferSize);
    // Large reads (TLS record bodies) go straight to the caller; small ones
    // (record headers) fill the buffer so that one recv serves many.
    const bool direct = capacity >= kDirectRead;
    for (;;) {
      ssize_t n = direct ? recv(m_fd, buffer, capacity, MSG_DONTWAIT)
                         : recv(m_fd, m_in.data(), m_in.size(), MSG_DONTWAIT);
      if (n > 0 && direct) {
        m_consumed += static_cast<std::size_t>(n);
        *count = static_cast<std::size_t>(n);
        return 1;
      }
      if (n > 0) {
        m_inOffset = 0;
        m_inLength = static_cast<std::size_t>(n);
        break;
      }
      if (n == 0) {
        m_eof = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        m_drained = true;
        return -1;
      }
      m_socketError = errno;
      m_eof = true;
      return -2;
    }
  }
  std::size_t k = std::min(capacity, m_inLength);
  std::memcpy(buffer, m_in.data() + m_inOffset, k);
  m_inOffset += k;
  m_inLength -= k;
  m_consumed += k;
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
