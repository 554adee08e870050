// The notification thread on Linux: one edge-triggered epoll set, woken for
// posted work by an eventfd.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "../internal.h"

namespace zelcomms {

namespace {

// Reserved for the eventfd: Run tests for it before looking in streams_, so a stream watched under
// 0 would never get its events.
constexpr std::uint64_t kWakeId = 0;

// Bits combine: EPOLLIN with EPOLLRDHUP gives readable and peer closed together, so bytes that
// came before the close can still be read.
std::uint32_t EventBits(std::uint32_t events) {
  std::uint32_t bits = 0;
  if (events & EPOLLIN) bits |= kEventReadable;
  if (events & EPOLLOUT) bits |= kEventWritable;
  if (events & (EPOLLRDHUP | EPOLLHUP)) bits |= kEventPeerClosed;
  if (events & EPOLLERR) bits |= kEventError;
  return bits;
}

}  // namespace

bool Reactor::OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

Reactor::Reactor() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  // Level-triggered, unlike the streams: it stays ready until Run reads the counter.
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  thread_ = std::thread([this] { Run(); });
}

bool Reactor::Arm(std::uint64_t id, Socket fd) {
  epoll_event ev{};
  // Each edge is reported once, so a stream that stops reading early gets no new event for the
  // bytes left over.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Reactor::Wake() {
  std::uint64_t one = 1;
  ssize_t r = write(wake_, &one, sizeof one);
  (void)r;
}

void Reactor::Run() {
  std::vector<std::shared_ptr<ConnStream>> again, posted;
  epoll_event events[256];
  for (;;) {
    // Polls without sleeping while ready_ holds streams, because epoll may stay silent about their
    // remaining data.
    int n = epoll_wait(epoll_, events, 256, ready_.empty() ? -1 : 0);
    if (n < 0 && errno != EINTR) n = 0;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeId) {
        std::uint64_t v;
        // One read zeroes the counter, however many wakes were added.
        ssize_t r = read(wake_, &v, sizeof v);
        (void)r;
        continue;
      }
      std::shared_ptr<ConnStream> stream;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = streams_.find(events[i].data.u64);
        // The copy keeps the stream alive through HandleEvents even if Forget drops it meanwhile.
        if (it != streams_.end()) stream = it->second;
      }
      if (stream) stream->HandleEvents(EventBits(events[i].events));
    }
    ServeQueued(posted, again);
  }
}

}  // namespace zelcomms
