/*
 * Loads the controller DLL from a folder beside the running executable and has it create an object
 * that CEncryptHolder keeps for its lifetime. Each successful load leaves its caller one library
 * reference to free.
 */
#include "module/controller_access.h"

#include <limits.h>

#include <cstring>

#include "module/log.h"
#include "platform/module_loading.h"

std::string ScreenControllerPath() {
  // Linux paths outgrow Windows' 260-character MAX_PATH; a cut path would
  // name some other folder, so a path that does not fit gives no
  // controller at all.
  char exe[PATH_MAX];
  DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  if (n == 0 || n >= sizeof exe) return std::string();
  const char* slash = std::strrchr(exe, '\\');
  // The + 1 keeps the backslash: C:\app\host.exe gives C:\app\control\IScreenController.dll.
  std::string path = slash ? std::string(exe, static_cast<std::size_t>(slash - exe) + 1) : std::string();
  path += "control\\IScreenController.dll";
  return path;
}

IScreenController* LoadScreenController(HMODULE* module) {
  std::string path = ScreenControllerPath();
  HMODULE handle = path.empty() ? nullptr : LoadLibraryA(path.c_str());
  // Handed over before the export lookup, so the caller must free the library even when null is
  // returned.
  if (module) *module = handle;
  auto get = reinterpret_cast<GetObjectControllerFn>(GetProcAddress(handle, "GetObjectController"));
  if (get) return get();
  LogLine("Could not find ScreenCreator!\n");
  return nullptr;
}

CEncryptHolder::CEncryptHolder() {
  if (IScreenController* controller = LoadScreenController(&m_hModule))
    m_pObject = static_cast<CEncrypt*>(controller->CreateObject(kControllerObjectSettings, 1));
}

CEncryptHolder::~CEncryptHolder() {
  if (m_pObject) {
    HMODULE again = nullptr;
    // This load adds a second reference, freed separately; the constructor's goes last, keeping
    // the DLL mapped until the object is destroyed.
    if (IScreenController* controller = LoadScreenController(&again))
      controller->DestroyObject(m_pObject, kControllerObjectSettings);
    if (again) FreeLibrary(again);
    m_pObject = nullptr;
  }
  if (m_hModule) FreeLibrary(m_hModule);
}
