#include "base/controller_access.h"

#include <limits.h>

#include <cstring>

#include "base/log.h"
#include "platform/module_loading.h"

namespace {

// "control\IScreenController.dll" in the folder of the given module's file.
// Linux paths outgrow Windows' 260-character MAX_PATH; a cut path would name
// some other folder, so a path that does not fit gives no controller at all.
std::string ControllerBeside(HMODULE module) {
  char file[PATH_MAX];
  DWORD n = GetModuleFileNameA(module, file, sizeof file);
  if (n == 0 || n >= sizeof file) return std::string();
  const char* slash = std::strrchr(file, '\\');
  std::string path = slash ? std::string(file, static_cast<std::size_t>(slash - file) + 1) : std::string();
  path += "control\\IScreenController.dll";
  return path;
}

// The controller from the executable's folder, else from `second` (the
// folder of the module's code).
IScreenController* LoadFrom(const std::string& first, const std::string& second, HMODULE* module) {
  HMODULE handle = first.empty() ? nullptr : LoadLibraryA(first.c_str());
  if (!handle && !second.empty() && second != first) handle = LoadLibraryA(second.c_str());
  if (module) *module = handle;
  // Through void*: Windows hands back a generic function pointer, which no
  // other function type may be cast from without a warning.
  auto get = reinterpret_cast<GetObjectControllerFn>(
      reinterpret_cast<void*>(GetProcAddress(handle, "GetObjectController")));
  if (get) return get();
  LogLine("Could not find ScreenCreator!\n");
  return nullptr;
}

}  // namespace

std::string ScreenControllerPath() { return ControllerBeside(nullptr); }

std::string ModuleControllerPath() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(kModuleHandleFromAddress | kModuleHandleUnchangedRefcount,
                          reinterpret_cast<LPCSTR>(&ModuleControllerPath), &self))
    return std::string();
  return ControllerBeside(self);
}

IScreenController* LoadScreenController(HMODULE* module) {
  // The host's own controller, beside its executable, comes first. An
  // installed copy keeps the module in lib/ with the controller in
  // lib/control/, while the executables that load it (relay in bin/, a
  // host anywhere) do not sit beside it; so the module's own folder is the
  // second place to look, and a module loaded from an install finds the
  // controller that was installed with it.
  return LoadFrom(ScreenControllerPath(), ModuleControllerPath(), module);
}

IScreenController* LoadScreenControllerFor(HMODULE moduleLibrary, HMODULE* module) {
  return LoadFrom(ScreenControllerPath(), moduleLibrary ? ControllerBeside(moduleLibrary) : std::string(),
                  module);
}

CEncryptHolder::CEncryptHolder() {
  if (IScreenController* controller = LoadScreenController(&m_hModule))
    m_pObject = static_cast<CEncrypt*>(controller->CreateObject(kControllerObjectSettings, 1));
}

CEncryptHolder::~CEncryptHolder() {
  if (m_pObject) {
    HMODULE again = nullptr;
    if (IScreenController* controller = LoadScreenController(&again))
      controller->DestroyObject(m_pObject, kControllerObjectSettings);
    if (again) FreeLibrary(again);
    m_pObject = nullptr;
  }
  if (m_hModule) FreeLibrary(m_hModule);
}
