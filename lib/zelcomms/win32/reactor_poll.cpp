// The notification thread on Windows.
//
// Why WSAPoll and not WSAEventSelect with WaitForMultipleObjects: one wait
// covers any number of sockets (WaitForMultipleObjects stops at 64 handles,
// which would need a thread per 63 streams and a second way to wake them),
// and no event object per socket has to be made and kept in step. WSAPoll is
// level-triggered where epoll here runs edge-triggered, so each round asks
// only for what a stream can act on (PollInterest): readable once its last
// recv drained the kernel, writable while bytes wait to go. A receiver that
// stalled with bytes in the kernel is not polled for reading; instead a short
// tick compares the bytes waiting with what waited when it stalled, so a new
// arrival still gives one read-ready call, as an edge would. The same tick
// asks a connecting socket for its outcome, which covers systems whose
// WSAPoll does not report a refused connect.
// Winsock 2 before windows.h, which would bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include "../internal.h"

namespace zelcomms {

namespace {

constexpr int kTickMs = 100;

// The wake socket: a datagram socket on loopback connected to itself, so
// that Post can make WSAPoll return.
Socket OpenWakeSocket() {
  Socket s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  u_long nonBlocking = 1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    closesocket(s);
    return kNoSocket;
  }
  return s;
}

}  // namespace

bool Reactor::OnThread() const { return GetCurrentThreadId() == threadId_; }

unsigned long __stdcall Reactor::ThreadMain(void* reactor) {
  static_cast<Reactor*>(reactor)->Run();
  return 0;
}

Reactor::Reactor() {
  // The thread runs until the process ends, so the library's code must stay
  // mapped whatever FreeLibrary calls the host makes.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&Reactor::ThreadMain), &self);
  sock::Startup();
  wake_ = OpenWakeSocket();
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &Reactor::ThreadMain, this, 0, &id);
  threadId_ = id;
  if (thread) CloseHandle(thread);
}

bool Reactor::Arm(std::uint64_t, Socket) {
  // The socket itself is asked for on every round (PollInterest); the
  // thread only has to look again.
  Wake();
  return true;
}

// Without a wake socket the thread finds the work on its next tick.
void Reactor::Wake() {
  if (wake_ != kNoSocket) send(wake_, "w", 1, 0);
}

void Reactor::Run() {
  std::vector<std::shared_ptr<ConnStream>> again, posted;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<ConnStream>>> streams;
  std::vector<WSAPOLLFD> fds;
  std::vector<std::size_t> owner;  // index into streams for each fds entry
  ULONGLONG lastTick = GetTickCount64();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      streams.assign(streams_.begin(), streams_.end());
    }
    fds.clear();
    owner.clear();
    if (wake_ != kNoSocket) {
      fds.push_back(WSAPOLLFD{wake_, POLLRDNORM, 0});
      owner.push_back(SIZE_MAX);
    }
    bool ticking = false;
    std::vector<std::size_t> connecting, stalled;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      Socket fd;
      short events;
      bool isConnecting, isStalled;
      if (!streams[i].second->PollInterest(&fd, &events, &isConnecting, &isStalled)) continue;
      Watched& w = watched_[streams[i].first];
      if (w.fd != fd) w = Watched{fd, 0, false};
      if (isStalled && !w.stalled) {
        u_long waiting = 0;
        ioctlsocket(fd, FIONREAD, &waiting);
        w.arrivalBase = static_cast<std::uint32_t>(waiting);
      }
      w.stalled = isStalled;
      if (isConnecting) connecting.push_back(i);
      if (isStalled) stalled.push_back(i);
      ticking = ticking || isConnecting || isStalled;
      if (events) {
        fds.push_back(WSAPOLLFD{fd, events, 0});
        owner.push_back(i);
      }
    }
    // Streams that went since the last round leave their records.
    for (auto it = watched_.begin(); it != watched_.end();) {
      bool live = false;
      for (const auto& s : streams) live = live || s.first == it->first;
      it = live ? std::next(it) : watched_.erase(it);
    }

    // Without a wake socket posted work is found on the tick.
    const int timeout = !ready_.empty() ? 0 : (ticking || wake_ == kNoSocket) ? kTickMs : -1;
    int n = fds.empty() ? (Sleep(timeout < 0 ? kTickMs : timeout), 0)
                        : WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout);
    if (n == SOCKET_ERROR) {
      // Not expected; waiting a tick keeps a persistent failure from
      // spinning the thread.
      Sleep(kTickMs);
      n = 0;
    }

    std::vector<std::uint32_t> bits(streams.size(), 0);
    for (std::size_t k = 0; n > 0 && k < fds.size(); ++k) {
      const short r = fds[k].revents;
      if (!r) continue;
      if (owner[k] == SIZE_MAX) {
        char drain[64];
        while (recv(wake_, drain, sizeof drain, 0) > 0) {
        }
        continue;
      }
      std::uint32_t& b = bits[owner[k]];
      if (r & (POLLRDNORM | POLLRDBAND)) b |= kEventReadable;
      if (r & POLLWRNORM) b |= kEventWritable;
      if (r & POLLHUP) b |= kEventPeerClosed;
      if (r & (POLLERR | POLLNVAL)) b |= kEventError;
    }
    // The tick, also while other sockets keep the wait busy: connecting
    // sockets are asked for their outcome, stalled receivers whether more
    // has come.
    const ULONGLONG now = GetTickCount64();
    if ((n == 0 && timeout == kTickMs) || now - lastTick >= kTickMs) {
      lastTick = now;
      for (std::size_t i : connecting)
        if (!bits[i]) streams[i].second->HandleEvents(0);
      for (std::size_t i : stalled) {
        Watched& w = watched_[streams[i].first];
        u_long waiting = 0;
        if (ioctlsocket(w.fd, FIONREAD, &waiting) == 0 && waiting > w.arrivalBase) {
          w.stalled = false;
          bits[i] |= kEventReadable;
        }
      }
    }
    for (std::size_t i = 0; i < streams.size(); ++i)
      if (bits[i]) streams[i].second->HandleEvents(bits[i]);
    streams.clear();
    ServeQueued(posted, again);
  }
}

// ------------------------------------------------------------- ConnStream

bool ConnStream::PollInterest(Socket* fd, short* events, bool* connecting, bool* stalled) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ == kNoSocket) return false;
  *fd = fd_;
  *connecting = state_ == State::Connecting;
  *stalled = false;
  if (*connecting) {
    *events = POLLWRNORM;
    return true;
  }
  if (state_ != State::Up) return false;
  short e = 0;
  if (drained_ && !eof_) e |= POLLRDNORM;
  if (writeBlocked_) e |= POLLWRNORM;
  *stalled = !drained_ && !eof_ && !peerClosed_ && !endedAbove_;
  // A socket that asks for nothing stays out of the wait (WSAPoll wants at
  // least one flag); a stalled one is still looked at on the tick.
  *events = e;
  return e != 0 || *stalled;
}

}  // namespace zelcomms
