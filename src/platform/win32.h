// The Windows type names the module's code is written with. On Windows they
// are <windows.h>'s own; elsewhere they are mapped onto fixed-width types.
// Sizes follow 32-bit Windows where they are part of a data format (DWORD is
// 32 bits, LONG is 32 bits); handles and message parameters are
// pointer-sized.
#pragma once

#include <cstdint>

#include "relaycomms/types.h"

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#else

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using BOOL = std::int32_t;
using HRESULT = std::int32_t;
using HANDLE = void*;
using HMODULE = void*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LPCSTR = const char*;
using LPSTR = char*;
using GUID = relaycomms::Guid;

// Calling conventions matter only to 32-bit Windows; thread and timer
// routines are written with them so that one text serves both.
#define WINAPI
#define CALLBACK

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD MAX_PATH = 260;

constexpr HRESULT S_OK = relaycomms::kResultOk;
constexpr HRESULT E_NOTIMPL = relaycomms::kResultNotImplemented;
constexpr HRESULT E_NOINTERFACE = relaycomms::kResultNoInterface;
constexpr HRESULT E_INVALIDARG = relaycomms::kResultInvalidArg;

#endif
