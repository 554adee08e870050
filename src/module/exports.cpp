// The exported functions of the module.
#include "module/exports.h"

#include <cstdlib>
#include <cstring>

#include "module/comms_kinds.h"
#include "module/comms_lock.h"
#include "module/controller_access.h"
#include "module/log.h"
#include "module/parser_kind.h"
#include "platform/module_loading.h"

std::atomic<std::int32_t> g_nInterfaceCount{0};

namespace {

constexpr std::uint32_t kSupportedKinds[] = {kObjectKindComms, kObjectKindXmlParser,
                                             kObjectKindCommsNoThread};

// Retried on every call until the controller gives a sink.
void ObtainLogSink() {
  if (GetLogSinkPointer()) return;
  HMODULE module = nullptr;
  if (IScreenController* controller = LoadScreenController(&module))
    SetLogSink(controller->GetLogSink());
  if (module) FreeLibrary(module);
}

}  // namespace

RC_EXPORT relaycomms::rc_bool GetSupportedObjects(std::uint32_t* index, std::uint32_t* kind,
                                                  std::uint32_t* value) {
  if (!index) {
    LogLine("GetSupportedObjects refused: no index\n");
    return 0;
  }
  constexpr std::uint32_t count = sizeof kSupportedKinds / sizeof kSupportedKinds[0];
  if (*index == kSupportedObjectsQueryCount) {
    *index = count - 1;
    return 1;
  }
  if (*index >= count) return 0;
  if (kind) *kind = kSupportedKinds[*index];
  if (value) *value = 1;
  return 1;
}

RC_EXPORT relaycomms::rc_bool QueryTOVInterface(std::uint32_t kind, void** out) {
  ObtainLogSink();
  // The lock itself always exists (comms_lock.h); the line and the count
  // keep their meaning for the host's log. Refused kinds count too.
  if (g_nInterfaceCount.fetch_add(1) == 0) LogLine("Creating comms critical section\n");

  // A null out cannot receive an object; refusing it keeps one from being
  // made and lost.
  if (!out) {
    LogLine("QueryTOVInterface refused: no place for the object\n");
    return 0;
  }
  switch (kind) {
    case kObjectKindCommsNoThread:
      *out = CreateCommsObject();
      return 1;
    case kObjectKindComms:
      *out = CreateThreadedCommsObject();
      return 1;
    case kObjectKindXmlParser:
      *out = CreateParserObject();
      return 1;
    default:
      return 0;
  }
}

RC_EXPORT relaycomms::rc_bool KillInterface(std::uint32_t kind, void* object) {
  if (g_nInterfaceCount.fetch_sub(1) == 1) LogLine("Deleting comms critical section\n");
  switch (kind) {
    case kObjectKindComms:
      KillThreadedCommsObject(object);
      return 1;
    case kObjectKindXmlParser:
      DestroyParserObject(object);
      return 1;
    default:
      // Kind 32 included: its object has no way to end here.
      return 0;
  }
}

RC_EXPORT void zrCryptBlobInit(zrCryptBlob* blob, std::uint32_t size) {
  if (!blob) {
    LogLine("zrCryptBlobInit refused: no blob\n");
    return;
  }
  blob->reserved = 0;
  blob->data = size ? static_cast<std::uint8_t*>(std::calloc(size, 1)) : nullptr;
  blob->size = blob->data ? size : 0;
}

RC_EXPORT std::uint32_t zrCryptBlobCopy(zrCryptBlob* dst, const zrCryptBlob* src) {
  if (!dst || !src) {
    LogLine("zrCryptBlobCopy refused: no source or destination blob\n");
    return 0;
  }
  if (dst == src) return 1;  // releasing first would free the source
  // A destination that is a plain struct copy of the source shares its
  // block: that block is the source's, so it is neither released nor read
  // after release.
  std::uint8_t* const old = dst->data != src->data ? dst->data : nullptr;
  std::uint8_t* copy = nullptr;
  bool ok = true;
  if (src->size != 0) {
    copy = src->data ? static_cast<std::uint8_t*>(std::malloc(src->size)) : nullptr;
    if (copy)
      std::memcpy(copy, src->data, src->size);
    else
      ok = false;
  }
  std::free(old);
  dst->data = copy;
  dst->size = copy ? src->size : 0;
  dst->reserved = src->reserved;
  return ok ? 1 : 0;
}

std::uint32_t zrCryptBlobFree(zrCryptBlob* blob) {
  if (!blob) return 0;
  std::free(blob->data);
  blob->data = nullptr;
  blob->size = 0;
  blob->reserved = 0;
  return 1;
}
