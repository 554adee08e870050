/*
 * Loads a DLL and looks up its three entry points by name; Load succeeds only when all three are
 * found, and otherwise gives the reason in *why.
 */
#include "support/module_loader.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace rctest {

namespace {

// Through void*: Windows hands back a generic function pointer.
template <typename Fn>
Fn Export(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

bool ModuleExports::Load(const std::string& path, std::string* why) {
  // The module stays loaded after Load returns, which keeps the function pointers taken from it
  // valid.
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    *why = "cannot load " + path + ": error " + std::to_string(GetLastError());
    return false;
  }
  getSupportedObjects = Export<GetSupportedObjectsFn>(module, "GetSupportedObjects");
  query = Export<QueryTOVInterfaceFn>(module, "QueryTOVInterface");
  kill = Export<KillInterfaceFn>(module, "KillInterface");
  // Pointers that were found stay set on this failure, so only the result tells whether all are
  // usable.
  if (getSupportedObjects == nullptr || query == nullptr || kill == nullptr) {
    *why = path + " lacks the module exports";
    return false;
  }
  return true;
}

}  // namespace rctest
