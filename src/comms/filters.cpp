// Message filters: records the host fills in, a queue of 200 entries each,
// the feeds through which the pump and the socket handler offer messages and
// connection events, and the host's operations that drain the queues.
#include <cstring>
#include <new>

#include "base/log.h"
#include "comms/CIRelayObject.h"
#include "platform/tick.h"
#include "xml/CXMLParser.h"

namespace {
// Free entries a blocked filter queue needs before ProcessFilter wakes the
// pump to fill it.
constexpr std::int32_t kFilterRoomForWake = 32;
}  // namespace

bool CIRelayObject::ValidFilterIndex(std::int32_t index, const char* operation) const {
  if (index >= 0 && index < kFilterCount) return true;
  LogPrintf("CIRelayObject::%s refused: filter index %d is outside 0 to %d\n", operation, index,
            kFilterCount - 1);
  return false;
}

bool CIRelayObject::CopyFilter(std::int32_t index, const FilterDescriptor* filter, const char* operation) {
  if (filter->nSize > sizeof(FilterRecord)) {
    LogPrintf("CIRelayObject::%s refused: descriptor size %u exceeds %u bytes\n", operation,
              static_cast<unsigned>(filter->nSize), static_cast<unsigned>(sizeof(FilterRecord)));
    return false;
  }
  std::memcpy(&m_cFilters[index], filter, filter->nSize);
  m_pcFilterNotify[index].store(m_cFilters[index].pcNotify, std::memory_order_release);
  return true;
}

void CIRelayObject::SetFilter(std::int32_t index, const FilterDescriptor* filter) {
  if (!ValidFilterIndex(index, "SetFilter")) return;
  if (filter == nullptr) {
    LogLine("CIRelayObject::SetFilter refused: no descriptor\n");
    return;
  }
  LogPrintf("Adding Filter : %d, Active : %s\n", index, filter->bActive ? "1" : "0");
  // The feeds read the records on the comms and socket threads under
  // m_csMessages; copying under the same lock keeps them from seeing half a
  // record.
  CriticalSectionLock lock(&m_csMessages);
  CopyFilter(index, filter, "SetFilter");
}

void CIRelayObject::SetFilterAndTakeQueue(std::int32_t index, const FilterDescriptor* filter) {
  if (!ValidFilterIndex(index, "SetFilterAndTakeQueue")) return;
  if (filter == nullptr) {
    LogLine("CIRelayObject::SetFilterAndTakeQueue refused: no descriptor\n");
    return;
  }
  std::int32_t left = 0;
  {
    CriticalSectionLock lock(&m_csMessages);
    if (!CopyFilter(index, filter, "SetFilterAndTakeQueue")) return;
    FilterQueue& queue = m_cFilterQueues[index];
    // In arrival order, from the read index. What does not fit into the
    // filter's queue stays in the event ring, in order, rather than be
    // overwritten.
    std::int32_t r = m_cEvents.readIndex;
    for (std::int32_t n = 0; n < kQueueSize && m_cEvents.entries[r].kind != kEntryEmpty; ++n) {
      if (!queue.HasRoom()) break;
      MessageEntry& e = m_cEvents.entries[r];
      queue.Write(CloneMessage(e.message), e.id, e.sequence, e.kind);
      m_cEvents.Drop(e);
      r = MessageRing::Next(r);
    }
    m_cEvents.readIndex = r;
    for (std::int32_t n = 0; n < kQueueSize && m_cEvents.entries[r].kind != kEntryEmpty; ++n) {
      ++left;
      r = MessageRing::Next(r);
    }
  }
  if (left > 0)
    LogPrintf(
        "CIRelayObject::SetFilterAndTakeQueue - filter %d has no room for %d entries; they stay queued for the callback object\n",
        index, left);
  // The event ring has room again for whatever waited.
  Wake();
}

void CIRelayObject::ClearFilter(std::int32_t index) {
  if (!ValidFilterIndex(index, "ClearFilter")) return;
  LogPrintf("Clearing Filter %d\n", index);
  {
    CriticalSectionLock lock(&m_csMessages);
    FilterQueue& queue = m_cFilterQueues[index];
    CriticalSectionLock take(&queue.takeLock);
    queue.Clear();
  }
  Wake();
}

void CIRelayObject::ProcessFilter(std::int32_t index) {
  if (!ValidFilterIndex(index, "ProcessFilter")) return;
  FilterQueue& queue = m_cFilterQueues[index];
  // A host that polls an empty queue takes no lock and writes nothing.
  if (queue.LooksEmpty()) return;
  IXMLParser* message;
  DWORD value;
  DWORD kind;
  IRelayNotify* notify;
  bool wake;
  {
    // Only the queue's own lock: the pump fills the queue under
    // m_csMessages meanwhile.
    CriticalSectionLock lock(&queue.takeLock);
    MessageEntry* e = queue.Peek();
    if (e == nullptr) return;
    kind = e->kind;
    value = e->id;
    message = e->message;
    e->message = nullptr;
    // Entries wait for room in this queue: the pump is woken once a run of
    // them fits, so that one step moves many instead of one per call here,
    // while the host still has plenty to drain until that step has run (the
    // 100 ms timer moves them too, whatever the host does).
    wake = queue.Taken(kFilterRoomForWake);
  }
  notify = m_pcFilterNotify[index].load(std::memory_order_acquire);
  switch (kind) {
    case kEntryConnect:
      LogLine("<CIRelayObject.h> OnInternalConnect\n");
      m_bConnecting = 0;
      m_dwConnectStart = 0;
      if (notify != nullptr) notify->OnFilterConnect(0, value);
      break;
    case kEntryDisconnect:
      LogLine("<CIRelayObject.h> OnInternalDisConnect\n");
      m_bConnecting = 0;
      if (notify != nullptr) notify->OnFilterDisconnect(0, value);
      break;
    case kEntryMessage:
      if (notify != nullptr) notify->OnFilterMessage(0, value, message);
      break;
    default: break;
  }
  if (wake) Wake();
  // The message stays valid for the host until the next pump step frees the
  // release list. Its node comes from those the pump freed before, under
  // the same lock: one from the heap for every message would be allocated
  // here and freed on the comms thread.
  CriticalSectionLock lock(&m_csRelease);
  ReleaseNode* node = m_pSpareReleaseNodes;
  if (node != nullptr) {
    m_pSpareReleaseNodes = node->next;
    --m_nSpareReleaseNodes;
    *node = ReleaseNode{nullptr, message};
  } else {
    node = new (std::nothrow) ReleaseNode{nullptr, message};
    if (node == nullptr) {
      ReleaseMessage(message);
      return;
    }
  }
  if (m_pReleaseTail == nullptr) {
    m_pReleaseHead = node;
  } else {
    m_pReleaseTail->next = node;
  }
  m_pReleaseTail = node;
}

void CIRelayObject::FreeReleaseList() {
  ReleaseNode* head;
  {
    CriticalSectionLock lock(&m_csRelease);
    head = m_pReleaseHead;
    m_pReleaseHead = nullptr;
    m_pReleaseTail = nullptr;
  }
  // Released outside m_csRelease, which is never held with another lock (the
  // node operations of a message take the module-wide comms lock).
  ReleaseNode* last = nullptr;
  std::int32_t count = 0;
  for (ReleaseNode* n = head; n != nullptr; n = n->next) {
    // The host thread made the list: the next message's lines are asked
    // for while this one is released.
    if (n->next != nullptr && n->next->message != nullptr)
      static_cast<CXMLParser*>(n->next->message)->PrefetchFootprint();
    ReleaseMessage(n->message);
    n->message = nullptr;
    last = n;
    ++count;
  }
  if (head == nullptr) return;
  // The nodes go back to ProcessFilter, up to a bound; beyond it, to the
  // heap.
  {
    CriticalSectionLock lock(&m_csRelease);
    if (m_nSpareReleaseNodes + count <= kSpareReleaseNodesMax) {
      last->next = m_pSpareReleaseNodes;
      m_pSpareReleaseNodes = head;
      m_nSpareReleaseNodes += count;
      return;
    }
  }
  while (head != nullptr) {
    ReleaseNode* next = head->next;
    delete head;
    head = next;
  }
}

static bool FilterTakesId(const FilterRecord& f, DWORD id) {
  if (f.bCatchAll) return true;
  for (DWORD want : f.dwIds)
    if (want == id) return true;
  return false;
}

bool CIRelayObject::HasRoomFor(DWORD id, DWORD kind) {
  bool anyFilter = false;
  for (std::int32_t f = 0; f < kFilterCount; ++f) {
    const FilterRecord& rec = m_cFilters[f];
    if (!rec.bActive) continue;
    if (kind == kEntryMessage ? !FilterTakesId(rec, id) : !rec.bCatchAll) continue;
    anyFilter = true;
    if (!m_cFilterQueues[f].HasRoom()) return false;
  }
  return anyFilter || m_cEvents.HasRoom();
}

bool CIRelayObject::AddOwnedMessageToFilter(DWORD id, IXMLParser* message) {
  m_dwLastActivity = GetTickCount();
  std::int32_t last = -1;
  for (std::int32_t f = 0; f < kFilterCount; ++f) {
    const FilterRecord& rec = m_cFilters[f];
    if (rec.bActive && FilterTakesId(rec, id)) last = f;
  }
  if (last < 0) return false;
  for (std::int32_t f = 0; f <= last; ++f) {
    const FilterRecord& rec = m_cFilters[f];
    if (!rec.bActive || !FilterTakesId(rec, id)) continue;
    FilterQueue& queue = m_cFilterQueues[f];
    // Every filter gets a copy of its own; the last one takes the message
    // itself, which saves a copy for the usual single filter.
    queue.Write(f == last ? message : CloneMessage(message), id, m_nMessageCounter, kEntryMessage);
    ++m_nMessageCounter;
  }
  return true;
}

bool CIRelayObject::AddMessageToFilter(DWORD id, IXMLParser* message) {
  m_dwLastActivity = GetTickCount();
  bool taken = false;
  for (std::int32_t f = 0; f < kFilterCount; ++f) {
    const FilterRecord& rec = m_cFilters[f];
    if (!rec.bActive || !FilterTakesId(rec, id)) continue;
    FilterQueue& queue = m_cFilterQueues[f];
    MessageEntry& slot = queue.entries[queue.writeIndex];
    try {
      IXMLParser* old = slot.message;
      slot.message = nullptr;
      ReleaseMessage(old);
    } catch (...) {
      LogLine("GP on delete in AddMessageToFilter\n");
    }
    queue.Write(CloneMessage(message), id, m_nMessageCounter, kEntryMessage);
    ++m_nMessageCounter;
    taken = true;
  }
  return taken;
}

bool CIRelayObject::AddConnectToFilter(DWORD value) { return AddEventToFilters(value, kEntryConnect, nullptr); }

bool CIRelayObject::AddDisConnectToFilter(DWORD value) {
  return AddEventToFilters(value, kEntryDisconnect, "GP on delete in AddDisConnectToFilter\n");
}

// Connection events go to catch-all filters only. A fault while releasing
// the overwritten entry's message is caught and the entry written anyway;
// only the disconnect feed has a line for it.
bool CIRelayObject::AddEventToFilters(DWORD value, DWORD kind, const char* faultLine) {
  bool taken = false;
  for (std::int32_t f = 0; f < kFilterCount; ++f) {
    const FilterRecord& rec = m_cFilters[f];
    if (!rec.bActive || !rec.bCatchAll) continue;
    CriticalSectionLock lock(&m_csMessages);
    FilterQueue& queue = m_cFilterQueues[f];
    MessageEntry& slot = queue.entries[queue.writeIndex];
    try {
      IXMLParser* old = slot.message;
      slot.message = nullptr;
      ReleaseMessage(old);
    } catch (...) {
      if (faultLine) LogLine(faultLine);
    }
    queue.Write(nullptr, value, m_nMessageCounter, kind);
    taken = true;
  }
  return taken;
}
