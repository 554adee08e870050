#include "platform/message_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/posix/thread_queue_internal.h"
#include "platform/thread.h"
#include "platform/tick.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  UINT_PTR id;
  UINT period;
  Clock::time_point due;
  TIMERPROC callback;
};

struct ThreadQueue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<MSG> posted;
  std::vector<Timer> timers;
  bool quit = false;
  int quitCode = 0;
  bool closed = false;  // the thread was terminated
  // False once the queue is out of the registry: a thread's cached pointer
  // to it is stale then and looked up again.
  std::atomic<bool> registered{true};
};

// Never destroyed: detached threads may still end (and remove their queue)
// while the process runs its exit handlers.
struct Registry {
  std::mutex mutex;
  std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;
};
Registry& Queues() {
  static Registry* registry = new Registry;
  return *registry;
}

std::atomic<UINT_PTR> g_nextTimerId{1};

std::shared_ptr<ThreadQueue> FindRegistered(DWORD threadId) {
  std::lock_guard<std::mutex> lock(Queues().mutex);
  auto it = Queues().queues.find(threadId);
  return it == Queues().queues.end() ? nullptr : it->second;
}

// A queue a thread looked up, kept for its next calls: a pump that wakes
// itself, or a socket thread that wakes the pump, posts for every step, and
// the registry's lock and map would otherwise be taken for each post and
// each GetMessageA.
struct CachedQueue {
  DWORD id = 0;
  std::shared_ptr<ThreadQueue> queue;
  ThreadQueue* Valid(DWORD threadId) const {
    return queue && id == threadId && queue->registered.load(std::memory_order_acquire) ? queue.get() : nullptr;
  }
};
thread_local CachedQueue t_ownQueue;
thread_local CachedQueue t_postedQueue;

// The registered queue of a thread, or null; the calling thread's cache
// keeps it alive until that thread's next lookup.
ThreadQueue* Find(DWORD threadId) {
  if (ThreadQueue* q = t_ownQueue.Valid(threadId)) return q;
  if (ThreadQueue* q = t_postedQueue.Valid(threadId)) return q;
  std::shared_ptr<ThreadQueue> q = FindRegistered(threadId);
  if (!q) return nullptr;
  t_postedQueue = CachedQueue{threadId, std::move(q)};
  return t_postedQueue.queue.get();
}

// Unregisters a queue the registry holds (under the registry's lock).
void Unregister(std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>>::iterator it) {
  it->second->registered.store(false, std::memory_order_release);
  Queues().queues.erase(it);
}

// A thread not made by CreateThread gets its queue on first use; this
// removes it again when the thread ends.
struct ForeignQueueOwner {
  DWORD id = 0;
  ~ForeignQueueOwner() {
    if (id) platform_internal::RemoveThreadQueue(id);
  }
};
thread_local ForeignQueueOwner t_foreignQueue;

ThreadQueue* OwnQueue() {
  DWORD id = GetCurrentThreadId();
  if (ThreadQueue* q = t_ownQueue.Valid(id)) return q;
  std::lock_guard<std::mutex> lock(Queues().mutex);
  auto& slot = Queues().queues[id];
  if (!slot) {
    slot = std::make_shared<ThreadQueue>();
    t_foreignQueue.id = id;
  }
  t_ownQueue = CachedQueue{id, slot};
  return slot.get();
}

bool InRange(UINT message, UINT filterMin, UINT filterMax) {
  if (filterMin == 0 && filterMax == 0) return true;
  return message >= filterMin && message <= filterMax;
}

MSG Make(UINT message, WPARAM wParam, LPARAM lParam) {
  MSG m{};
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  return m;
}

// One look at the queue, under its lock. Posted messages come before the
// quit flag, and both before timers; a timer fires only once it is due and
// restarts its period from now, so late timers never pile up. The clock is
// read only when a timer is looked at.
std::optional<MSG> Take(ThreadQueue& q, UINT filterMin, UINT filterMax, bool remove, Clock::time_point* nextDue) {
  if (q.closed) return Make(WM_QUIT, 0, 0);
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!InRange(it->message, filterMin, filterMax)) continue;
    MSG m = *it;
    if (remove) q.posted.erase(it);
    return m;
  }
  if (q.quit) {
    MSG m = Make(WM_QUIT, static_cast<WPARAM>(q.quitCode), 0);
    if (remove) q.quit = false;
    return m;
  }
  if (!InRange(WM_TIMER, filterMin, filterMax) || q.timers.empty()) return std::nullopt;
  Clock::time_point now = Clock::now();
  auto earliest = std::min_element(q.timers.begin(), q.timers.end(),
                                   [](const Timer& a, const Timer& b) { return a.due < b.due; });
  if (earliest->due <= now) {
    MSG m = Make(WM_TIMER, earliest->id, reinterpret_cast<LPARAM>(earliest->callback));
    if (remove) earliest->due = now + std::chrono::milliseconds(earliest->period);
    return m;
  }
  if (nextDue) *nextDue = earliest->due;
  return std::nullopt;
}

}  // namespace

namespace platform_internal {

void CreateThreadQueue(DWORD threadId) {
  std::lock_guard<std::mutex> lock(Queues().mutex);
  auto& slot = Queues().queues[threadId];
  if (!slot) slot = std::make_shared<ThreadQueue>();
}

void RemoveThreadQueue(DWORD threadId) {
  std::lock_guard<std::mutex> lock(Queues().mutex);
  auto it = Queues().queues.find(threadId);
  if (it != Queues().queues.end()) Unregister(it);
}

void CloseThreadQueue(DWORD threadId) {
  std::shared_ptr<ThreadQueue> q;
  {
    std::lock_guard<std::mutex> lock(Queues().mutex);
    auto it = Queues().queues.find(threadId);
    if (it == Queues().queues.end()) return;
    q = it->second;
    Unregister(it);  // nothing can be posted to it any more
  }
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    q->closed = true;
    q->posted.clear();
  }
  q->arrived.notify_all();
}

}  // namespace platform_internal

UINT_PTR SetTimer(HWND hwnd, UINT_PTR timerId, UINT periodMs, TIMERPROC callback) {
  if (hwnd) return 0;
  periodMs = std::clamp(periodMs, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  auto q = OwnQueue();
  std::lock_guard<std::mutex> lock(q->mutex);
  Clock::time_point due = Clock::now() + std::chrono::milliseconds(periodMs);
  if (timerId) {
    for (Timer& t : q->timers) {
      if (t.id == timerId) {
        t.period = periodMs;
        t.due = due;
        t.callback = callback;
        return timerId;
      }
    }
  }
  UINT_PTR id = g_nextTimerId.fetch_add(1);
  q->timers.push_back(Timer{id, periodMs, due, callback});
  return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR timerId) {
  if (hwnd) return FALSE;
  auto q = Find(GetCurrentThreadId());
  if (!q) return FALSE;
  std::lock_guard<std::mutex> lock(q->mutex);
  auto it =
      std::find_if(q->timers.begin(), q->timers.end(), [timerId](const Timer& t) { return t.id == timerId; });
  if (it == q->timers.end()) return FALSE;
  q->timers.erase(it);
  return TRUE;
}

BOOL GetMessageA(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (!msg || hwnd) return -1;
  if (IsCurrentThreadTerminated()) {
    *msg = Make(WM_QUIT, 0, 0);
    return 0;
  }
  auto q = OwnQueue();
  std::unique_lock<std::mutex> lock(q->mutex);
  for (;;) {
    Clock::time_point nextDue = Clock::time_point::max();
    if (auto m = Take(*q, filterMin, filterMax, true, &nextDue)) {
      *msg = *m;
      msg->time = GetTickCount();
      return msg->message == WM_QUIT ? 0 : 1;
    }
    if (nextDue == Clock::time_point::max())
      q->arrived.wait(lock);
    else
      q->arrived.wait_until(lock, nextDue);
  }
}

BOOL PeekMessageA(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg || hwnd) return FALSE;
  auto q = OwnQueue();
  std::lock_guard<std::mutex> lock(q->mutex);
  auto m = Take(*q, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, nullptr);
  if (!m) return FALSE;
  *msg = *m;
  msg->time = GetTickCount();
  return TRUE;
}

BOOL TranslateMessage(const MSG* /*msg*/) { return FALSE; }

LPARAM DispatchMessageA(const MSG* msg) {
  if (msg && msg->message == WM_TIMER && msg->lParam) {
    auto callback = reinterpret_cast<TIMERPROC>(msg->lParam);
    callback(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
  }
  return 0;
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  auto q = Find(threadId);
  if (!q) return FALSE;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    if (q->closed || q->posted.size() >= kMaxPostedMessages) return FALSE;
    q->posted.push_back(Make(message, wParam, lParam));
  }
  q->arrived.notify_one();
  return TRUE;
}

void PostQuitMessage(int exitCode) {
  auto q = OwnQueue();
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    q->quit = true;
    q->quitCode = exitCode;
  }
  q->arrived.notify_one();
}
