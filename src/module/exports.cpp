// The exported functions of the module.
#include "module/exports.h"

#include "base/comms_lock.h"
#include "base/controller_access.h"
#include "base/log.h"
#include "module/comms_kinds.h"
#include "module/parser_kind.h"
#include "platform/module_loading.h"

std::atomic<std::int32_t> g_nInterfaceCount{0};

namespace {

constexpr std::uint32_t kSupportedKinds[] = {kObjectKindComms, kObjectKindXmlParser, kObjectKindCommsNoThread};

// Retried on every call until the controller gives a sink.
void ObtainLogSink() {
  if (GetLogSinkPointer()) return;
  HMODULE module = nullptr;
  if (IScreenController* controller = LoadScreenController(&module)) SetLogSink(controller->GetLogSink());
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
    case kObjectKindCommsNoThread: *out = CreateCommsObject(); return 1;
    case kObjectKindComms: *out = CreateThreadedCommsObject(); return 1;
    case kObjectKindXmlParser: *out = CreateParserObject(); return 1;
    default: return 0;
  }
}

RC_EXPORT relaycomms::rc_bool KillInterface(std::uint32_t kind, void* object) {
  if (g_nInterfaceCount.fetch_sub(1) == 1) LogLine("Deleting comms critical section\n");
  switch (kind) {
    case kObjectKindComms: KillThreadedCommsObject(object); return 1;
    case kObjectKindXmlParser: DestroyParserObject(object); return 1;
    default:
      // Kind 32 included: its object has no way to end here.
      return 0;
  }
}
