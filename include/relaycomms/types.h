// Basic types of the host-facing interfaces. The module's tables of
// operations use fixed-width integers and 8-bit booleans (a byte holding 0
// or 1) so that a host sees the same layout the module was built with.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define RC_EXPORT extern "C" __declspec(dllexport)
#elif defined(__GNUC__)
#define RC_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define RC_EXPORT extern "C"
#endif

// Calling conventions, which only 32-bit x86 Windows has a choice of (64-bit
// Windows and Linux have one each, so both macros are empty there).
//
// RC_STDCALL: every table of operations a host and a module share (the
// module's objects, IRelayNotify, the controller's and the stream library's
// tables) uses COM's __stdcall, written out on each entry. The tables are
// COM-shaped, and __stdcall through a table is what every Windows compiler
// and language calls the same way. A plain C++ virtual would be __thiscall
// on 32-bit, which MSVC and MinGW happen to share, but which C and other
// languages cannot declare; a host that writes its own declarations of
// these tables must mark each entry __stdcall (STDMETHODCALLTYPE).
//
// RC_CDECL: the exported functions and their pointer types are plain C
// functions (__cdecl), written out so that a host built with another default
// (/Gz, /Gr) still calls them right; their exported names are undecorated.
#if defined(_WIN32) && !defined(_WIN64)
#ifndef RC_STDCALL
#define RC_STDCALL __stdcall
#endif
#define RC_CDECL __cdecl
#else
#ifndef RC_STDCALL
#define RC_STDCALL
#endif
#define RC_CDECL
#endif

namespace relaycomms {

using rc_bool = std::uint8_t;  // 0 or 1 in every table of operations

// A 16-byte interface id, compared whole.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};

inline bool operator==(const Guid& a, const Guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}

// Result codes of QueryInterface and friends.
constexpr std::int32_t kResultOk = 0;
constexpr std::int32_t kResultNotImplemented = static_cast<std::int32_t>(0x80004001u);
constexpr std::int32_t kResultNoInterface = static_cast<std::int32_t>(0x80004002u);
constexpr std::int32_t kResultInvalidArg = static_cast<std::int32_t>(0x80070057u);

}  // namespace relaycomms
