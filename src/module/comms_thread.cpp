#include "module/comms_thread.h"

#include <mutex>
#include <new>
#include <vector>

#include "base/log.h"
#include "comms/CIRelayObject.h"
#include "module/awake_wait.h"
#include "platform/message_queue.h"
#include "platform/thread.h"

std::atomic<CIRelayObject*> g_pcCommsObject{nullptr};

DWORD WINAPI CommsThreadProc(void*) {
  // Without an object nothing is published; the creator's wait runs out and
  // it reports no object.
  auto* object = new (std::nothrow) CIRelayObject();
  if (object == nullptr) return 1;
  // Windows gives a thread its message queue on its first message call, and
  // refuses posts until then: the queue must exist before the object is
  // published and the host may post to this thread.
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
  g_pcCommsObject = object;
  SetTimer(nullptr, 0, 100, nullptr);
  AwakeWait awake;
  for (;;) {
    BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) return 0;
    // Cleared before the step, so that work arriving during it posts the
    // next one.
    if (msg.message == kWakeMessage) object->m_bWakePending = 0;
    object->OnTick2();
    if (msg.message == kStopMessage && msg.wParam == kStopParam) break;
    // After a step that took messages over, the next wake-up is usually a
    // few microseconds away (see AwakeWait).
    if (object->m_bTookOverMessages) awake.Run([&] { return object->m_bWakePending != 0; });
    if (got != -1) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  LogLine("<IRelayObject> Post Kill Call\n");
  delete object;
  g_pcCommsObject = nullptr;
  LogLine("<IRelayObject> Post Kill Call Done\n");
  return 0;
}

CIRelayObject* StartCommsThread() {
  g_pcCommsObject = nullptr;
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, &CommsThreadProc, nullptr, 0, &threadId);
  if (thread == nullptr) return nullptr;
  CIRelayObject* object = g_pcCommsObject.load();
  for (int i = 0; object == nullptr && i < kStartPolls; ++i) {
    Sleep(kStartPollMs);
    object = g_pcCommsObject.load();
  }
  if (object == nullptr) {
    // A thread that has ended (no object could be made) is not terminated,
    // only closed.
    if (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) TerminateThread(thread, 0);
    CloseHandle(thread);
    return nullptr;
  }
  object->m_dwThreadId = threadId;
  object->m_hThread = thread;
  return object;
}

void StopCommsThread(CIRelayObject* object) {
  LogLine("<IRelayObject> Post Kill Call Base1\n");
  g_pcCommsObject = object;
  object->m_bKilling = 1;
  object->Disconnect();
  DWORD threadId = object->m_dwThreadId;
  HANDLE thread = object->m_hThread;
  PostThreadMessageA(threadId, kStopMessage, kStopParam, 0);
  bool ended = false;
  for (int i = 0; g_pcCommsObject.load() != nullptr && i < kStopPolls; ++i) {
    // A thread that ended without clearing the slot (a quit message) has
    // nothing left to wait for.
    if (WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) {
      ended = true;
      break;
    }
    Sleep(kStopPollMs);
  }
  if (!ended && g_pcCommsObject.load() != nullptr && WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
    TerminateThread(thread, 0);
    g_pcCommsObject = nullptr;
  } else {
    // The slot is clear: the thread only logs and returns now. Waiting for
    // that keeps its last instructions from running in a module the host may
    // unload right after this call.
    WaitForSingleObject(thread, kStopPollMs);
  }
  CloseHandle(thread);
  LogLine("<IRelayObject> Post Kill Call Done1\n");
}

namespace {
// Kind-32 objects still alive; destroyed when the module is unloaded.
struct UnthreadedObjects {
  std::mutex lock;
  std::vector<CIRelayObject*> objects;
  ~UnthreadedObjects() {
    if (objects.empty()) return;
    // The module is being unloaded: the log sink's library may already be
    // gone, so these last objects go without log lines.
    SetLogSink(nullptr);
    for (CIRelayObject* o : objects) delete o;
  }
};
UnthreadedObjects& Unthreaded() {
  static UnthreadedObjects registry;
  return registry;
}
}  // namespace

CIRelayObject* NewUnthreadedCommsObject() {
  auto* object = new (std::nothrow) CIRelayObject();
  if (object == nullptr) return nullptr;
  auto& registry = Unthreaded();
  std::lock_guard<std::mutex> guard(registry.lock);
  registry.objects.push_back(object);
  return object;
}
