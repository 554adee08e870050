// The element of every queue of the comms object, and the fixed ring of 200
// such entries that the event ring and the filter queues share.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sync.h"
#include "platform/win32.h"
#include "relaycomms/relay.h"

class IXMLParser;

enum EntryKind : DWORD {
  kEntryConnect = 0,
  kEntryDisconnect = 1,
  kEntryMessage = 2,
  kEntryEmpty = 3,
};


// Destroys a message that the module owns (a clone in a queue, a parsed
// packet). Null is ignored.
void ReleaseMessage(IXMLParser* message);

// A copy of a message the module can own, or null for a null message or when
// the copy cannot be made.
IXMLParser* CloneMessage(IXMLParser* message);

struct MessageEntry {
  IXMLParser* message = nullptr;  // owned by the entry
  DWORD id = 0;                   // message id, or the event's value
  DWORD sequence = 0;             // message counter when written; diagnosis only
  DWORD kind = kEntryEmpty;

  // Writes the entry anew, releasing the message it still holds from its
  // last use; takes ownership of message.
  void Rewrite(IXMLParser* newMessage, DWORD newId, DWORD newSequence, DWORD newKind) {
    IXMLParser* old = message;
    message = nullptr;
    ReleaseMessage(old);
    message = newMessage;
    id = newId;
    sequence = newSequence;
    kind = newKind;
  }
};

// Releases every message of a queue's entries and marks them all empty.
inline void ReleaseEntries(MessageEntry (&entries)[kQueueSize]) {
  for (auto& e : entries) {
    ReleaseMessage(e.message);
    e.message = nullptr;
    e.kind = kEntryEmpty;
  }
}

// A ring of kQueueSize entries. Writers look first (HasRoom): an unread
// entry is never overwritten, and what finds no room waits where it came
// from. A rewritten slot releases the message it still holds from its last
// use. The owner's lock guards every call.
struct MessageRing {
  MessageEntry entries[kQueueSize];
  std::int32_t writeIndex = 0;
  std::int32_t readIndex = 0;

  static std::int32_t Next(std::int32_t i) { return i + 1 >= kQueueSize ? 0 : i + 1; }

  // Takes ownership of message.
  void Write(IXMLParser* message, DWORD id, DWORD sequence, DWORD kind) {
    entries[writeIndex].Rewrite(message, id, sequence, kind);
    writeIndex = Next(writeIndex);
  }

  bool Empty() const { return entries[readIndex].kind == kEntryEmpty; }
  bool HasRoom() const { return entries[writeIndex].kind == kEntryEmpty; }

  // Marks the entry at the read index taken and advances; the message stays
  // in the entry unless the caller moves it out.
  MessageEntry& Take() {
    MessageEntry& e = entries[readIndex];
    e.kind = kEntryEmpty;
    readIndex = Next(readIndex);
    return e;
  }

  // Marks an unread entry taken where it stands (moved elsewhere).
  void Drop(MessageEntry& e) { e.kind = kEntryEmpty; }

  void ReleaseAll() { ReleaseEntries(entries); }
};

// A filter's queue: written by the feeds under the owner's message lock and
// drained by host threads that take only the queue's own lock, so a host
// draining a filter never waits for the pump (nor the pump for the host).
//
// The two sides meet through two running counts, each written by one side
// only and kept on a cache line of its own: `published` (entries written)
// and `taken` (entries read). Each side keeps the other's count as last
// seen and reads it anew only when that copy says the queue is full (the
// writer) or empty (the reader), so during a flood the counts' lines stay
// with their writers, and a host polling an empty queue only reads a line
// that changes once per entry written.
//
// An unread entry is never overwritten: a writer that finds no room marks
// the queue blocked, and the reader that makes room for a run of entries
// clears the mark and has the owner woken.
struct FilterQueue {
  FilterQueue() { InitializeCriticalSection(&takeLock); }
  ~FilterQueue() { DeleteCriticalSection(&takeLock); }
  FilterQueue(const FilterQueue&) = delete;
  FilterQueue& operator=(const FilterQueue&) = delete;

  MessageEntry entries[kQueueSize];

  // Writer's side, under the owner's message lock.
  alignas(64) std::uint32_t written = 0;
  std::uint32_t takenSeen = 0;
  std::int32_t writeIndex = 0;
  alignas(64) std::atomic<std::uint32_t> published{0};

  // Reader's side, under takeLock.
  alignas(64) std::atomic<std::uint32_t> taken{0};
  std::uint32_t publishedSeen = 0;
  std::int32_t readIndex = 0;
  CRITICAL_SECTION takeLock;

  // Set by a writer that found no room; cleared by the reader that wakes
  // the owner.
  alignas(64) std::atomic<std::uint8_t> blocked{0};

  // Writer: whether the entry at the write index is free. A full queue is
  // marked blocked before it is looked at again, so a reader making room
  // meanwhile either is seen here or sees the mark.
  bool HasRoom() {
    if (written - takenSeen < static_cast<std::uint32_t>(kQueueSize)) return true;
    takenSeen = taken.load(std::memory_order_acquire);
    if (written - takenSeen < static_cast<std::uint32_t>(kQueueSize)) return true;
    blocked.store(1, std::memory_order_seq_cst);
    takenSeen = taken.load(std::memory_order_seq_cst);
    return written - takenSeen < static_cast<std::uint32_t>(kQueueSize);
  }

  // Writer; the caller made sure of room (HasRoom). Takes ownership of
  // message.
  void Write(IXMLParser* message, DWORD id, DWORD sequence, DWORD kind) {
    entries[writeIndex].Rewrite(message, id, sequence, kind);
    writeIndex = MessageRing::Next(writeIndex);
    ++written;
    published.store(written, std::memory_order_release);
  }

  // Reader, without takeLock: a cheap look that can only be stale towards
  // empty.
  bool LooksEmpty() const {
    return taken.load(std::memory_order_relaxed) == published.load(std::memory_order_acquire);
  }

  // Reader, under takeLock: the next unread entry, or null. Its message
  // and value stay for the caller to move out before Taken().
  MessageEntry* Peek() {
    std::uint32_t t = taken.load(std::memory_order_relaxed);
    if (t == publishedSeen) {
      publishedSeen = published.load(std::memory_order_acquire);
      if (t == publishedSeen) return nullptr;
    }
    return &entries[readIndex];
  }

  // Reader, under takeLock, after Peek: the entry is done with. True when
  // a blocked writer now has room for `run` entries and should be woken.
  bool Taken(std::uint32_t run) {
    readIndex = MessageRing::Next(readIndex);
    std::uint32_t t = taken.load(std::memory_order_relaxed) + 1;
    taken.store(t, std::memory_order_seq_cst);
    if (blocked.load(std::memory_order_seq_cst) == 0) return false;
    std::uint32_t held = published.load(std::memory_order_acquire) - t;
    if (held + run > static_cast<std::uint32_t>(kQueueSize)) return false;
    return blocked.exchange(0) != 0;
  }

  // Drops every unread entry; the messages stay in their slots until these
  // are written again. The caller holds the owner's message lock (no writer
  // runs) and takeLock.
  void Clear() {
    taken.store(written, std::memory_order_release);
    publishedSeen = written;
    readIndex = writeIndex;
    blocked.store(0);
  }

  // Unread entries, for a writer (message lock held).
  std::uint32_t Held() const { return written - taken.load(std::memory_order_acquire); }

  void ReleaseAll() { ReleaseEntries(entries); }
};
