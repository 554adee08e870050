#include "net/message_return.h"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/thread_slot.h"
#include "xml/CXMLParser.h"

namespace {

struct Returned {
  CXMLParser* message;
  std::size_t bytes;
};

struct ReturnQueue {
  std::mutex lock;
  std::vector<Returned> waiting;
  std::size_t bytes = 0;
  // Readable without the lock, so that a socket thread with nothing handed
  // back does not take it for every message.
  std::atomic<std::size_t> count{0};
  // At unload, whatever no socket thread took is destroyed here.
  ~ReturnQueue() {
    for (const Returned& r : waiting) delete r.message;
  }
};

ReturnQueue& Queue() {
  static ReturnQueue queue;
  return queue;
}

// A socket thread's own: the documents it took from the queue, and the
// objects of destroyed documents kept for the next ones it makes (their
// destructor has run; only their memory is left).
struct ThreadState {
  std::vector<Returned> taken;
  std::vector<CXMLParser*> spares;
  ~ThreadState() {
    for (CXMLParser* o : spares) ::operator delete(static_cast<void*>(o));
  }
};

// Null once the thread is ending (what is handed back then is left for
// another thread, or for unload), or without memory for the state.
ThreadState* State() { return PerThreadObject<ThreadState>::Get(); }

// Emptied, and made anew by NewMessage: the next message is parsed into an
// object of this thread's heap that is still in its caches. The room for
// every spare is had first, so that keeping one cannot fail once the
// document is destroyed.
void Keep(ThreadState* state, CXMLParser* message) {
  if (state->spares.size() < kSpareMessagesPerThread) {
    if (state->spares.capacity() < kSpareMessagesPerThread) {
      try {
        state->spares.reserve(kSpareMessagesPerThread);
      } catch (const std::bad_alloc&) {
        delete message;
        return;
      }
    }
    message->~CXMLParser();
    state->spares.push_back(message);
  } else {
    delete message;
  }
}

}  // namespace

void ReturnMessage(CXMLParser* message) {
  if (message == nullptr) return;
  std::size_t bytes = message->Footprint();
  if (bytes <= kReturnedBytesMax) {
    ReturnQueue& q = Queue();
    std::lock_guard<std::mutex> guard(q.lock);
    if (q.waiting.size() < kReturnedMessagesMax && q.bytes + bytes <= kReturnedBytesMax) {
      if (q.waiting.capacity() == 0) q.waiting.reserve(kReturnedMessagesMax);
      q.waiting.push_back({message, bytes});
      q.bytes += bytes;
      q.count.store(q.waiting.size(), std::memory_order_relaxed);
      return;
    }
  }
  delete message;
}

void DestroyReturnedMessages() {
  ReturnQueue& q = Queue();
  if (q.count.load(std::memory_order_relaxed) == 0) return;
  ThreadState* state = State();
  if (state == nullptr) return;
  // Swapped out whole, so the lock is held for a swap and the destruction
  // runs without it; the emptied vector keeps its capacity for the next turn.
  {
    std::lock_guard<std::mutex> guard(q.lock);
    std::swap(state->taken, q.waiting);
    q.bytes = 0;
    q.count.store(0, std::memory_order_relaxed);
  }
  for (const Returned& r : state->taken) Keep(state, r.message);
  state->taken.clear();
}

void DestroyMessage(CXMLParser* message) {
  if (message == nullptr) return;
  if (ThreadState* state = State())
    Keep(state, message);
  else
    delete message;
}

CXMLParser* NewMessage() {
  ThreadState* state = State();
  if (state == nullptr) return new CXMLParser();
  // What was handed back since the read began is taken in as it comes: a
  // read holds hundreds of messages.
  if (state->spares.empty()) DestroyReturnedMessages();
  if (state->spares.empty()) return new CXMLParser();
  void* memory = state->spares.back();
  state->spares.pop_back();
  return new (memory) CXMLParser();
}

std::size_t ReturnedMessagesWaiting() { return Queue().count.load(std::memory_order_relaxed); }
