// Thread message queues and thread timers, without windows. On Windows these
// are the system's own; elsewhere they are built here, as below. Each thread has
// its own queue of posted messages; PostThreadMessageA adds to the queue of
// the thread with that id and GetMessageA takes from the caller's own queue,
// blocking until something arrives. A timer made with SetTimer and no window
// belongs to the calling thread and puts WM_TIMER messages in its queue.
//
// Queues exist for threads made by CreateThread from their start, and for
// any other thread from its first call to GetMessageA, PeekMessageA or
// SetTimer. A queue ends with its thread; posting to a thread without a
// queue fails.
//
// Failures come back only as results (0, FALSE, -1); no reason is kept, and
// errno is not to be read after these calls.
#pragma once

#include "platform/win32.h"

#ifdef _WIN32

// Windows queues a message to a thread only once that thread has a queue: a
// thread makes one before it lets anybody post to it, with
// PeekMessageA(..., PM_NOREMOVE).

#else

using HWND = void*;
using UINT_PTR = std::uintptr_t;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;  // tick count when the message was taken from the queue
  POINT pt;
};

extern "C" {
typedef void (*TIMERPROC)(HWND hwnd, UINT message, UINT_PTR timerId, DWORD tickCount);
}

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

#endif

// Posted messages waiting in one queue beyond this are refused, so that a
// thread that stops reading cannot make its queue grow without end (Windows'
// own default limit is the same).
constexpr unsigned kMaxPostedMessages = 10000;

#ifndef _WIN32

// Timer periods are kept between these bounds.
constexpr UINT USER_TIMER_MINIMUM = 10;
constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

// Only window-less timers exist: `hwnd` must be null. A `timerId` naming a
// timer of this thread resets that timer; otherwise a new timer is made and
// its id (never 0) returned. The first WM_TIMER comes one period after the
// call; timer messages do not pile up (at most one waits per timer) and come
// only when no posted message is waiting. wParam is the timer id, lParam the
// callback (or 0). Returns 0 on failure.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR timerId, UINT periodMs, TIMERPROC callback);
// FALSE for a window, or when the calling thread has no timer of that id.
BOOL KillTimer(HWND hwnd, UINT_PTR timerId);

// Takes the next message of the caller's queue, waiting for one. A non-zero
// filter range keeps only messages with numbers in [filterMin, filterMax].
// Returns 0 for WM_QUIT, -1 for invalid arguments (null msg, or a window),
// otherwise a positive value.
BOOL GetMessageA(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);

// Like GetMessageA without waiting: FALSE when nothing is there.
BOOL PeekMessageA(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);

// No keyboard messages exist here, so nothing is translated (returns FALSE).
BOOL TranslateMessage(const MSG* msg);

// With no windows, the only thing to dispatch to is a timer callback: a
// WM_TIMER whose lParam holds one calls it. Returns 0.
LPARAM DispatchMessageA(const MSG* msg);

// Adds a message to the queue of thread `threadId`. FALSE when that thread
// has no queue (ended, never made one) or its queue is full.
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

// Makes the caller's next GetMessageA (once posted messages are taken)
// return 0 with WM_QUIT and wParam `exitCode`.
void PostQuitMessage(int exitCode);

#endif
