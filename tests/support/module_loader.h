// The module as a host reaches it: librelaycomms.so loaded at run time and
// its exports resolved by name. Free of the test framework, so that the soak
// host, a program of its own, loads the module the same way the tests do.
#pragma once

#include <cstdint>
#include <string>

#include "relaycomms/exports.h"

namespace rctest {

struct ModuleExports {
  // Loads the module at `path`; false, with the reason in `why`, when it
  // cannot be loaded or lacks one of the exports. The module stays loaded
  // for the process, as a host keeps it.
  bool Load(const std::string& path, std::string* why);

  GetSupportedObjectsFn getSupportedObjects = nullptr;
  QueryTOVInterfaceFn query = nullptr;
  KillInterfaceFn kill = nullptr;
};

}  // namespace rctest
