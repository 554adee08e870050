/*
 * Finds the module library relative to the running executable, loads it and resolves its three
 * required exports by name. Load must succeed before the other public methods are called, since
 * they use the handle and function pointers it fills in. Either platform's Load ends in
 * FindExports; KindCount and Offers then query the module through getSupportedObjects.
 */
#include "module_loader.h"

#ifdef _WIN32
#include "platform/module_loading.h"
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace relay {

namespace {

// Exports are looked up by name, as a host does; through void* because
// Windows hands back a generic function pointer.
template <typename Fn>
Fn Export(void* handle, const char* name) {
#ifdef _WIN32
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name)));
#else
  return reinterpret_cast<Fn>(dlsym(handle, name));
#endif
}

}  // namespace

#ifdef _WIN32

bool Module::Load(std::string* why) {
  char self[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  // A return equal to the buffer size means the path was cut short, so it counts as a failure just
  // like zero.
  if (n == 0 || n >= sizeof self) {
    *why = "cannot find the relay executable";
    return false;
  }
  std::string folder(self, n);
  folder.resize(folder.find_last_of("\\/") + 1);
  path = folder + "relaycomms.dll";
  handle = LoadLibraryA(path.c_str());
  if (handle == nullptr) {
    *why = std::string("cannot load ") + path + ": error " + std::to_string(GetLastError());
    return false;
  }
  return FindExports(why);
}

#else

bool Module::Load(std::string* why) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    *why = "cannot find the relay executable";
    return false;
  }
  // readlink writes no terminator; the size passed to it kept one byte free for this.
  self[n] = '\0';
  std::string folder(self);
  folder.resize(folder.rfind('/') + 1);
  // Beside relay in a build tree; in lib/ beside bin/ once installed.
  path = folder + "librelaycomms.so";
  // The lib/ path is taken only when the first file is missing and the second exists, so with
  // neither present the error names the one beside relay.
  if (access(path.c_str(), F_OK) != 0 && access((folder + "../lib/librelaycomms.so").c_str(), F_OK) == 0)
    path = folder + "../lib/librelaycomms.so";
  handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *why = std::string("cannot load ") + path + ": " + dlerror();
    return false;
  }
  return FindExports(why);
}

#endif

void* Module::Symbol(const char* name) const { return reinterpret_cast<void*>(Export<void (*)()>(handle, name)); }

bool Module::FindExports(std::string* why) {
  getSupportedObjects = Export<GetSupportedObjectsFn>(handle, "GetSupportedObjects");
  query = Export<QueryTOVInterfaceFn>(handle, "QueryTOVInterface");
  kill = Export<KillInterfaceFn>(handle, "KillInterface");
  if (getSupportedObjects == nullptr || query == nullptr || kill == nullptr) {
    *why = path + " lacks the module exports";
    return false;
  }
  return true;
}

std::uint32_t Module::KindCount() const {
  // An out-of-range index answers with the highest valid one.
  std::uint32_t highest = 0xFFFFFFFFu, k = 0, v = 0;
  if (!getSupportedObjects(&highest, &k, &v)) return 0;
  // With a highest valid index of 2, the count is 3.
  return highest + 1;
}

bool Module::Offers(std::uint32_t kind) const {
  std::uint32_t count = KindCount(), k = 0, v = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The call may write to the index it is given, as KindCount relies on, so it gets a copy and
    // the loop counter stays intact.
    std::uint32_t index = i;
    if (getSupportedObjects(&index, &k, &v) && k == kind) return true;
  }
  return false;
}

}  // namespace relay
