/*
 * Opens the module with dlopen and fills in its three export pointers, which callers then use
 * directly; the handle is never closed, so they stay valid.
 */
#include "support/module_loader.h"

#include <dlfcn.h>

namespace rctest {

bool ModuleExports::Load(const std::string& path, std::string* why) {
  // RTLD_NOW makes an unresolved function fail here, not at its first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *why = std::string("cannot load ") + path + ": " + dlerror();
    return false;
  }
  getSupportedObjects = reinterpret_cast<GetSupportedObjectsFn>(dlsym(handle, "GetSupportedObjects"));
  query = reinterpret_cast<QueryTOVInterfaceFn>(dlsym(handle, "QueryTOVInterface"));
  kill = reinterpret_cast<KillInterfaceFn>(dlsym(handle, "KillInterface"));
  if (getSupportedObjects == nullptr || query == nullptr || kill == nullptr) {
    *why = path + " lacks the module exports";
    return false;
  }
  return true;
}

}  // namespace rctest
