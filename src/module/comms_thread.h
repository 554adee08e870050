// The comms thread that owns, pumps and finally destroys a comms object of
// kind 22, and the start and stop hand-over between it and the exports.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win32.h"
#include "relaycomms/types.h"

class CIRelayObject;

// The slot through which the comms thread publishes its object and through
// which the killer sees it gone. One kind-22 object starts or stops at a time.
extern std::atomic<CIRelayObject*> g_pcCommsObject;

// Thread message that stops the comms thread.
constexpr UINT kStopMessage = 0x8000;  // WM_APP
constexpr WPARAM kStopParam = 10002;

DWORD WINAPI CommsThreadProc(void* parameter);

// Kind 22: starts the comms thread and waits for its object (null after the
// start time-out).
CIRelayObject* StartCommsThread();
// Kind 22: stops the comms thread, which destroys the object.
void StopCommsThread(CIRelayObject* object);

// Kind 32: an object on the caller's thread, with no thread and no pump.
// KillInterface refuses the kind; the module destroys the objects still alive
// when it is unloaded.
CIRelayObject* NewUnthreadedCommsObject();

// Waits of the hand-over, in milliseconds and counts. Tests shorten nothing:
// the values are those the hosts of this module are built around.
constexpr DWORD kStartPollMs = 500;
constexpr int kStartPolls = 200;
constexpr DWORD kStopPollMs = 500;
constexpr int kStopPolls = 20;
