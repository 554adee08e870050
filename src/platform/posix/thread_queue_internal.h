// Between the thread layer and the message queues: CreateThread makes the new
// thread's queue before the thread runs, the thread's end removes it, and a
// terminated thread's queue is closed.
#pragma once

#include "platform/win32.h"

namespace platform_internal {

void CreateThreadQueue(DWORD threadId);
void RemoveThreadQueue(DWORD threadId);
void CloseThreadQueue(DWORD threadId);

// The id the new thread will see from GetCurrentThreadId.
DWORD NextThreadId();
void SetCurrentThreadIdForNewThread(DWORD threadId);

}  // namespace platform_internal
