// The notification thread's bookkeeping, the same on every system: which
// streams it serves, the work posted to it and the streams it serves again.
// How it waits for readiness is each system's (posix/reactor_epoll.cpp,
// win32/reactor_poll.cpp).
#include "internal.h"

namespace zelcomms {

Reactor& Reactor::Get() {
  // Never destroyed: the thread runs until the process ends, and the library
  // stays loaded while it does (-z nodelete on Linux; on Windows it pins
  // itself).
  static Reactor* reactor = new Reactor();
  return *reactor;
}

bool Reactor::Watch(std::uint64_t id, const std::shared_ptr<ConnStream>& stream, Socket fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[id] = stream;
  }
  return Arm(id, fd);
}

void Reactor::Forget(std::uint64_t id) {
  std::shared_ptr<ConnStream> keep;  // released outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    keep = std::move(it->second);
    streams_.erase(it);
  }
}

void Reactor::Requeue(const std::shared_ptr<ConnStream>& stream) { ready_.push_back(stream); }

void Reactor::Post(const std::shared_ptr<ConnStream>& stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(stream);
  }
  Wake();
}

void Reactor::ServeQueued(std::vector<std::shared_ptr<ConnStream>>& posted,
                          std::vector<std::shared_ptr<ConnStream>>& again) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted.swap(posted_);
  }
  for (auto& s : posted) s->ServicePosted();
  posted.clear();
  // Streams that still had data after their burst continue here, after
  // every other stream has had its events.
  again.swap(ready_);
  for (auto& s : again) s->ServiceRead();
  again.clear();
}

}  // namespace zelcomms
