// Threads as the module's code expects them: CreateThread hands back a handle
// that can be waited on with a time-out and must be closed, and every thread
// has a 32-bit id that PostThreadMessageA addresses. On Windows these are the
// system's own calls. Elsewhere they are built on detached POSIX threads; the handle is a small reference-counted object shared by the
// thread and whoever holds the handle, so closing the handle before the
// thread ends (or the thread ending before the handle is closed) is safe.
#pragma once

#include <cstddef>

#include "platform/win32.h"

#ifdef _WIN32

// Windows stops a terminated thread itself, so there is never a terminated
// thread left running to ask.
inline bool IsCurrentThreadTerminated() { return false; }

// Whether TerminateThread ends the thread where it stands: here it does, so
// the thread never runs the rest of its procedure.
constexpr bool kTerminateEndsThread = true;

#else

extern "C" {
typedef DWORD (*LPTHREAD_START_ROUTINE)(void* parameter);
}

constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_SUSPENDED = 0x00000004u;

// Starts `start(parameter)` on a new thread. `security` is ignored;
// `stackSize` 0 takes the default. The thread's message queue exists from
// the start, so a message posted right after CreateThread returns is not
// lost. CREATE_SUSPENDED is not supported (the call fails). Returns null on
// failure. No call in this file keeps a reason for a failure: the result
// says all a caller may rely on (errno is not to be read after them).
HANDLE CreateThread(void* security, std::size_t stackSize, LPTHREAD_START_ROUTINE start, void* parameter,
                    DWORD creationFlags, DWORD* threadId);

// Waits for the thread to end: WAIT_OBJECT_0 once it has (or once it was
// terminated), WAIT_TIMEOUT after `milliseconds` (INFINITE waits for ever),
// WAIT_FAILED for a handle that is not an open thread handle.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Releases the handle; the thread itself runs on. False for a handle that is
// not open.
BOOL CloseHandle(HANDLE handle);

// The exit code (the procedure's result, or the code given to
// TerminateThread), or STILL_ACTIVE while the thread runs. FALSE for a
// handle that is not open.
BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode);

// 0 for a handle that is not open.
DWORD GetThreadId(HANDLE handle);

// A last resort, and weaker than its Windows namesake. Linux has no safe way
// to kill one thread of a process: pthread_cancel unwinds the thread with a
// forced exception that the module's catch-all guards would swallow, which
// aborts the whole process. So this call does not stop the thread. What it
// does: the handle is signalled at once with `exitCode` (waiters go on, as
// they would after a real termination), the thread's message queue is
// closed, and from then on GetMessageA on that thread returns 0, so a thread
// that comes back to its message loop leaves it without doing more work, and
// IsCurrentThreadTerminated() tells a polling thread to give up. What it
// cannot do: interrupt a thread that is blocked or busy; such a thread keeps
// running until it returns on its own, and everything it uses must stay
// valid until then. FALSE for a handle that is not open.
BOOL TerminateThread(HANDLE handle, DWORD exitCode);

// Whether TerminateThread ends the thread where it stands: here it does not
// (see above), the thread runs to the end of its procedure.
constexpr bool kTerminateEndsThread = false;

// True on a thread created by CreateThread whose handle has been terminated.
bool IsCurrentThreadTerminated();

// Sleeps at least `milliseconds` (0 yields the processor; INFINITE never
// returns).
void Sleep(DWORD milliseconds);

// Tells the processor the thread is spinning in a wait loop (Windows'
// macro of the same name).
inline void YieldProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A process-wide id, never 0 and never 0xFFFFFFFF, not reused while the
// process runs. Threads not made by CreateThread (the host's) get theirs on
// first use.
DWORD GetCurrentThreadId();

// Interlocked operations on 32-bit variables; each returns the new value
// (InterlockedExchange and InterlockedCompareExchange return the old one).
LONG InterlockedIncrement(volatile LONG* target);
LONG InterlockedDecrement(volatile LONG* target);
LONG InterlockedExchange(volatile LONG* target, LONG value);
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand);

#endif
