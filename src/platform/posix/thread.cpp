/*
 * Runs Windows-style threads as detached pthreads. CreateThread makes a ThreadObject counted once
 * for the thread and once for the handle, gives it a message queue, and starts Trampoline, which
 * runs the start routine, removes the queue and signals the end. Waits and queries go through
 * Acquire, which checks the handle against the open set and holds the object while they use it.
 * Termination is cooperative: it marks and signals the object and closes its queue, but the thread
 * runs on until it notices.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/posix/thread_queue_internal.h"

namespace {

// Shared by the running thread and the open handle; whichever lets go last
// frees it.
struct ThreadObject {
  LPTHREAD_START_ROUTINE start = nullptr;
  void* parameter = nullptr;
  DWORD id = 0;
  std::mutex mutex;
  std::condition_variable ended;
  bool signalled = false;
  // Written under the mutex, read without it: every GetMessageA looks at it.
  std::atomic<bool> terminated{false};
  // Stays STILL_ACTIVE until signalled is set; both change together under the mutex.
  DWORD exitCode = STILL_ACTIVE;
  int references = 2;  // the thread and the handle
};

// Open handles, so that a stale or foreign handle is refused instead of
// being dereferenced.
// Never destroyed, as threads may end while the process exits.
struct OpenHandles {
  std::mutex mutex;
  std::unordered_set<ThreadObject*> set;
};
OpenHandles& Handles() {
  static OpenHandles* handles = new OpenHandles;
  return *handles;
}

std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;
thread_local ThreadObject* t_self = nullptr;

// The delete waits until the lock is released, because the mutex is part of the object.
void Unref(ThreadObject* t) {
  bool last;
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    last = --t->references == 0;
  }
  if (last) delete t;
}

// Looks up an open handle and takes a reference on it for the caller.
ThreadObject* Acquire(HANDLE handle) {
  std::lock_guard<std::mutex> lock(Handles().mutex);
  auto* t = static_cast<ThreadObject*>(handle);
  if (!handle || !Handles().set.count(t)) return nullptr;
  // Taken while the set is still locked, so CloseHandle cannot drop the handle's reference between
  // the look-up and the increment.
  std::lock_guard<std::mutex> own(t->mutex);
  ++t->references;
  return t;
}

void* Trampoline(void* arg) {
  auto* t = static_cast<ThreadObject*>(arg);
  platform_internal::SetCurrentThreadIdForNewThread(t->id);
  t_self = t;
  DWORD code = t->start(t->parameter);
  // Done before the end is signalled, so a waiter woken by it finds the queue already gone.
  platform_internal::RemoveThreadQueue(t->id);
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    // After TerminateThread the exit code given there stands and the routine's own is dropped.
    if (!t->signalled) {
      t->signalled = true;
      t->exitCode = code;
    }
  }
  t->ended.notify_all();
  t_self = nullptr;
  Unref(t);
  return nullptr;
}

}  // namespace

namespace platform_internal {

DWORD NextThreadId() {
  for (;;) {
    DWORD id = g_nextThreadId.fetch_add(1);
    // In t_threadId, 0 marks a thread without an id yet, so it is skipped when the counter wraps.
    if (id != 0 && id != 0xFFFFFFFFu) return id;
  }
}

void SetCurrentThreadIdForNewThread(DWORD threadId) { t_threadId = threadId; }

}  // namespace platform_internal

HANDLE CreateThread(void* /*security*/, std::size_t stackSize, LPTHREAD_START_ROUTINE start, void* parameter,
                    DWORD creationFlags, DWORD* threadId) {
  if (!start || (creationFlags & CREATE_SUSPENDED)) return nullptr;
  auto* t = new (std::nothrow) ThreadObject;
  if (!t) return nullptr;
  t->start = start;
  t->parameter = parameter;
  t->id = platform_internal::NextThreadId();
  // The queue must exist before the thread runs, so that messages can be posted to the id as soon
  // as the caller has it.
  platform_internal::CreateThreadQueue(t->id);
  {
    std::lock_guard<std::mutex> lock(Handles().mutex);
    Handles().set.insert(t);
  }

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize) {
    const std::size_t minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, stackSize < minimum ? minimum : stackSize);
  }
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &Trampoline, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    platform_internal::RemoveThreadQueue(t->id);
    std::lock_guard<std::mutex> lock(Handles().mutex);
    Handles().set.erase(t);
    // No thread started, so nothing else would drop the second reference; the object is deleted
    // directly.
    delete t;
    return nullptr;
  }
  if (threadId) *threadId = t->id;
  return t;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  ThreadObject* t = Acquire(handle);
  if (!t) return WAIT_FAILED;
  DWORD result;
  {
    std::unique_lock<std::mutex> lock(t->mutex);
    if (milliseconds == INFINITE) {
      t->ended.wait(lock, [t] { return t->signalled; });
      result = WAIT_OBJECT_0;
    } else {
      bool done = t->ended.wait_for(lock, std::chrono::milliseconds(milliseconds), [t] { return t->signalled; });
      result = done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
  }
  Unref(t);
  return result;
}

// Erasing from the set comes first, so a second close of the same handle fails. The thread itself
// keeps running.
BOOL CloseHandle(HANDLE handle) {
  auto* t = static_cast<ThreadObject*>(handle);
  {
    std::lock_guard<std::mutex> lock(Handles().mutex);
    if (!handle || !Handles().set.erase(t)) return FALSE;
  }
  Unref(t);
  return TRUE;
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
  ThreadObject* t = Acquire(handle);
  if (!t) return FALSE;
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    if (exitCode) *exitCode = t->exitCode;
  }
  Unref(t);
  return TRUE;
}

DWORD GetThreadId(HANDLE handle) {
  ThreadObject* t = Acquire(handle);
  if (!t) return 0;
  DWORD id = t->id;
  Unref(t);
  return id;
}

// Only the first end counts: for a finished or already terminated thread this returns TRUE and
// changes nothing. Waiters are released at once, though the thread's code may still be running.
BOOL TerminateThread(HANDLE handle, DWORD exitCode) {
  ThreadObject* t = Acquire(handle);
  if (!t) return FALSE;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    if (!t->signalled) {
      t->signalled = true;
      t->terminated.store(true, std::memory_order_release);
      t->exitCode = exitCode;
      first = true;
    }
  }
  if (first) {
    platform_internal::CloseThreadQueue(t->id);
    t->ended.notify_all();
  }
  Unref(t);
  return TRUE;
}

bool IsCurrentThreadTerminated() {
  ThreadObject* t = t_self;
  if (!t) return false;
  return t->terminated.load(std::memory_order_acquire);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) ::sleep(3600);
  }
  // 1500 ms becomes 1 s and 500000000 ns; after an interruption nanosleep leaves the remaining
  // time in left and the loop continues with it.
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

DWORD GetCurrentThreadId() {
  if (t_threadId == 0) t_threadId = platform_internal::NextThreadId();
  return t_threadId;
}

LONG InterlockedIncrement(volatile LONG* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }

LONG InterlockedDecrement(volatile LONG* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }

LONG InterlockedExchange(volatile LONG* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
  // On a mismatch the builtin writes the current value into comparand, so the old value is
  // returned either way: with 7 in target and a comparand of 5, nothing is stored and 7 comes
  // back.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
