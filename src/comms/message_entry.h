// The element of every queue of the comms object, and the fixed ring of 200
// such entries that the event ring and the filter queues share.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win32.h"
#include "relaycomms/relay.h"

class IXMLParser;

enum EntryKind : DWORD {
  kEntryConnect = 0,
  kEntryDisconnect = 1,
  kEntryMessage = 2,
  kEntryEmpty = 3,
};

struct MessageEntry {
  IXMLParser* message = nullptr;  // owned by the entry
  DWORD id = 0;                   // message id, or the event's value
  DWORD sequence = 0;             // message counter when written; diagnosis only
  DWORD kind = kEntryEmpty;
};

// Destroys a message that the module owns (a clone in a queue, a parsed
// packet). Null is ignored.
void ReleaseMessage(IXMLParser* message);

// A copy of a message the module can own, or null for a null message or when
// the copy cannot be made.
IXMLParser* CloneMessage(IXMLParser* message);

// A ring of kQueueSize entries. Writers look first (HasRoom): an unread
// entry is never overwritten, and what finds no room waits where it came
// from. A rewritten slot releases the message it still holds from its last
// use. The owner's lock guards every call.
struct MessageRing {
  MessageEntry entries[kQueueSize];
  std::int32_t writeIndex = 0;
  std::int32_t readIndex = 0;
  // Unread entries. Written under the owner's lock like the rest; a reader
  // may look at it without the lock to skip taking it for an empty ring. On
  // a line of its own: a host polling an empty queue reads it in a loop and
  // should not pull the entries away from the thread that writes them.
  alignas(64) std::atomic<std::int32_t> pending{0};

  static std::int32_t Next(std::int32_t i) { return i + 1 >= kQueueSize ? 0 : i + 1; }

  // Takes ownership of message.
  void Write(IXMLParser* message, DWORD id, DWORD sequence, DWORD kind) {
    MessageEntry& e = entries[writeIndex];
    IXMLParser* old = e.message;
    e.message = nullptr;
    ReleaseMessage(old);
    e.message = message;
    e.id = id;
    e.sequence = sequence;
    if (e.kind == kEntryEmpty && kind != kEntryEmpty) pending.fetch_add(1, std::memory_order_release);
    e.kind = kind;
    writeIndex = Next(writeIndex);
  }

  bool Empty() const { return entries[readIndex].kind == kEntryEmpty; }
  bool HasRoom() const { return entries[writeIndex].kind == kEntryEmpty; }

  // Marks the entry at the read index taken and advances; the message stays
  // in the entry unless the caller moves it out.
  MessageEntry& Take() {
    MessageEntry& e = entries[readIndex];
    if (e.kind != kEntryEmpty) pending.fetch_sub(1, std::memory_order_relaxed);
    e.kind = kEntryEmpty;
    readIndex = Next(readIndex);
    return e;
  }

  // Marks an unread entry taken where it stands (moved elsewhere).
  void Drop(MessageEntry& e) {
    if (e.kind != kEntryEmpty) pending.fetch_sub(1, std::memory_order_relaxed);
    e.kind = kEntryEmpty;
  }

  void Clear() {
    for (auto& e : entries) e.kind = kEntryEmpty;
    pending = 0;
    writeIndex = 0;
    readIndex = 0;
  }

  void ReleaseAll() {
    for (auto& e : entries) {
      ReleaseMessage(e.message);
      e.message = nullptr;
      e.kind = kEntryEmpty;
    }
    pending = 0;
  }
};
