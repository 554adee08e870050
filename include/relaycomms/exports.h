// What a host calls: the five exported functions of librelaycomms.so, the
// object kinds they create, and pointer types for resolving the exports by
// name with dlsym.
#pragma once

#include <cstdint>

#include "relaycomms/blob.h"
#include "relaycomms/types.h"

// Object kinds of QueryTOVInterface and KillInterface.
constexpr std::uint32_t kObjectKindComms = 22;          // IRelayObject, with its own comms thread
constexpr std::uint32_t kObjectKindXmlParser = 26;      // IXMLParser
constexpr std::uint32_t kObjectKindCommsNoThread = 32;  // IRelayObject, no thread, no pump

// GetSupportedObjects: *index 0xFFFFFFFF asks for the highest index (2).
constexpr std::uint32_t kSupportedObjectsQueryCount = 0xFFFFFFFFu;

// Each returns 1 for true and 0 for false, except where a comment says more.
//
// GetSupportedObjects: with *index 0xFFFFFFFF writes 2 there; for index 0, 1
//   and 2 writes kind 22, 26 or 32 and value 1; any other index: false,
//   nothing written.
// QueryTOVInterface: creates an object of the kind in *out; false for an
//   unknown kind (out untouched) or a null out; true otherwise, also when
//   creation failed (then *out is null).
// KillInterface: destroys an object of kind 22 or 26 (a null kind-26 object
//   is fine) and returns true; false for every other kind, 32 included, and
//   the object is left alone.
// zrCryptBlobInit: size and reserved 0 and a fresh zeroed block of `size`
//   bytes (null for 0; size 0 and null when the block cannot be had). Does
//   not release an earlier block.
// zrCryptBlobCopy: releases dst's block (unless it is src's block), then
//   makes dst an independent copy of src (size, reserved, bytes). Returns 1;
//   0 when the copy could not be made (dst is then empty, with src's
//   reserved).
//
// Blocks are malloc blocks: a host that frees one itself uses free().
RC_EXPORT relaycomms::rc_bool RC_CDECL GetSupportedObjects(std::uint32_t* index, std::uint32_t* kind,
                                                           std::uint32_t* value);
RC_EXPORT relaycomms::rc_bool RC_CDECL QueryTOVInterface(std::uint32_t kind, void** out);
RC_EXPORT relaycomms::rc_bool RC_CDECL KillInterface(std::uint32_t kind, void* object);
RC_EXPORT void RC_CDECL zrCryptBlobInit(zrCryptBlob* blob, std::uint32_t size);
RC_EXPORT std::uint32_t RC_CDECL zrCryptBlobCopy(zrCryptBlob* dst, const zrCryptBlob* src);

extern "C" {
typedef relaycomms::rc_bool(RC_CDECL* GetSupportedObjectsFn)(std::uint32_t* index, std::uint32_t* kind,
                                                             std::uint32_t* value);
typedef relaycomms::rc_bool(RC_CDECL* QueryTOVInterfaceFn)(std::uint32_t kind, void** out);
typedef relaycomms::rc_bool(RC_CDECL* KillInterfaceFn)(std::uint32_t kind, void* object);
typedef void(RC_CDECL* zrCryptBlobInitFn)(zrCryptBlob* blob, std::uint32_t size);
typedef std::uint32_t(RC_CDECL* zrCryptBlobCopyFn)(zrCryptBlob* dst, const zrCryptBlob* src);
}
