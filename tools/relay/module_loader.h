// The host side of the relay command: loads librelaycomms.so (relaycomms.dll
// on Windows) from beside the relay executable and looks up its exports by name, exactly as a game client
// does, so that every host sub-command exercises the module's real entry
// points rather than linking to its internals.
#pragma once

#include <cstdint>
#include <string>

#include "relaycomms/types.h"

namespace relay {

using GetSupportedObjectsFn = relaycomms::rc_bool (*)(std::uint32_t*, std::uint32_t*, std::uint32_t*);
using QueryTOVInterfaceFn = relaycomms::rc_bool (*)(std::uint32_t, void**);
using KillInterfaceFn = relaycomms::rc_bool (*)(std::uint32_t, void*);

constexpr std::uint32_t kKindComms = 22;
constexpr std::uint32_t kKindParser = 26;

struct Module {
  void* handle = nullptr;
  std::string path;
  GetSupportedObjectsFn getSupportedObjects = nullptr;
  QueryTOVInterfaceFn query = nullptr;
  KillInterfaceFn kill = nullptr;

  // The module stays loaded once loaded: a host unloads it only at exit.
  bool Load(std::string* why);
  // Whether GetSupportedObjects lists the kind.
  bool Offers(std::uint32_t kind) const;
  // Number of object kinds GetSupportedObjects lists.
  std::uint32_t KindCount() const;
  // Another export of the module, by name; null when it has none.
  void* Symbol(const char* name) const;

 private:
  bool FindExports(std::string* why);
};

}  // namespace relay
