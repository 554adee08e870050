/*
 * Gives Windows-style library calls on top of the dynamic loader. Names are mapped to this
 * system's form on the way in, and module paths are turned back to backslashes on the way out.
 */
#include "platform/module_loading.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/paths.h"

std::string MapLibraryPath(const char* fileName) {
  std::string path = MapWindowsPath(fileName);
  static constexpr char kDll[] = ".dll";
  // A shorter path would make size() - 4 wrap round and substr throw.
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
  return dlopen(MapLibraryPath(fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* GetProcAddress(HMODULE module, const char* procName) {
  // A null handle must not reach dlsym, which can take it as a request to search the global scope.
  if (!module || !procName) return nullptr;
  return dlsym(module, procName);
}

BOOL FreeLibrary(HMODULE module) {
  if (!module) return FALSE;
  return dlclose(module) == 0 ? TRUE : FALSE;
}

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
  if (!buffer || size == 0) return 0;
  std::string path;
  if (!module) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink writes no terminator, so the path is built from the count it returns.
    if (n <= 0) return 0;
    path.assign(exe, static_cast<std::size_t>(n));
  } else {
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name)
      return 0;
    path = map->l_name;
  }
  std::replace(path.begin(), path.end(), '/', '\\');
  // Equal length is already too long because of the terminator: a path of 4 characters with size 4
  // is cut to 3, and 4 is returned.
  if (path.size() >= size) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = 0;
    return size;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}
