/*
 * Maps the Windows module calls onto the dynamic loader, with the dlopen handle serving as
 * HMODULE. Library names get forward slashes and a .so ending before loading, while reported file
 * names get backslashes. Looking a module up by address leaves its reference count unchanged, so
 * that result needs no FreeLibrary.
 */
#include "platform/module_loading.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/paths.h"

// Only a final .dll, in any ASCII case, is replaced: Bin\Relay.DLL becomes Bin/Relay.so, and
// libx.so.1 stays as it is.
std::string MapLibraryPath(const char* fileName) {
  std::string path = MapWindowsPath(fileName);
  static constexpr char kDll[] = ".dll";
  if (path.size() >= 4) {
    std::string tail = path.substr(path.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (tail == kDll) path.replace(path.size() - 4, 4, ".so");
  }
  return path;
}

HMODULE LoadLibraryA(const char* fileName) {
  if (!fileName || !*fileName) return nullptr;
  // RTLD_NOW makes a library with unresolved functions fail here rather than at a first call.
  return dlopen(MapLibraryPath(fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* GetProcAddress(HMODULE module, const char* procName) {
  if (!module || !procName) return nullptr;
  return dlsym(module, procName);
}

BOOL FreeLibrary(HMODULE module) {
  if (!module) return FALSE;
  return dlclose(module) == 0 ? TRUE : FALSE;
}

BOOL GetModuleHandleExA(DWORD flags, const void* address, HMODULE* module) {
  if (!module) return FALSE;
  *module = nullptr;
  // Names (the flag's absence) are not needed by the module.
  if (!(flags & kModuleHandleFromAddress) || !(flags & kModuleHandleUnchangedRefcount) || !address) return FALSE;
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fbase) return FALSE;
  // The object whose load address matches; the main program included.
  HMODULE found = nullptr;
  // A null name means no object matched, which must stay distinct from the empty name of the main
  // program.
  struct Search {
    const void* base;
    const char* name;
  } search{info.dli_fbase, nullptr};
  dl_iterate_phdr(
      [](dl_phdr_info* phdr, std::size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        for (int i = 0; i < phdr->dlpi_phnum; ++i) {
          // dladdr gives the address where the object's file begins in memory, so it is compared
          // with the segment that maps file offset 0, not with dlpi_addr, which is only the load
          // bias.
          if (phdr->dlpi_phdr[i].p_type == PT_LOAD && phdr->dlpi_phdr[i].p_offset == 0 &&
              reinterpret_cast<const void*>(phdr->dlpi_addr + phdr->dlpi_phdr[i].p_vaddr) == s->base) {
            s->name = phdr->dlpi_name;
            return 1;
          }
        }
        return 0;
      },
      &search);
  if (!search.name) return FALSE;
  // An empty name is the main program; dlopen(null) names it.
  found = dlopen(*search.name ? search.name : nullptr, RTLD_LAZY | RTLD_NOLOAD);
  if (!found) return FALSE;
  // The object stays loaded through whoever loaded it; drop the count that
  // the look-up took.
  dlclose(found);
  *module = found;
  return TRUE;
}

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
  if (!buffer || size == 0) return 0;
  std::string path;
  link_map* map = nullptr;
  if (module && (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map)) return 0;
  // The main program's entry has an empty name: it is the executable.
  if (!module || !map->l_name || !*map->l_name) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 0;
    path.assign(exe, static_cast<std::size_t>(n));
  } else {
    path = map->l_name;
  }
  std::replace(path.begin(), path.end(), '/', '\\');
  // A path that does not fit is cut and terminated, and size is returned: a 10-character path
  // needs a size of at least 11.
  if (path.size() >= size) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = 0;
    return size;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}
