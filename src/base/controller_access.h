// Reaching the host controller. The controller library lies beside the host
// executable as "control\IScreenController.dll" (mapped to
// control/IScreenController.so by the platform layer) or, failing that, in
// a "control" folder beside the module's own library file. Every use loads it
// anew and frees the handle at once; the controller stays loaded because
// the host (and the controller library itself) keeps it so.
#pragma once

#include <string>

#include "platform/win32.h"
#include "relaycomms/controller.h"
#include "relaycomms/settings.h"

// Loads the controller library (beside the executable, else beside the
// module) and returns its
// controller, or null (then "Could not find ScreenCreator!\n" is logged).
// The library handle, possibly null, is stored in *module; the caller always
// releases it with FreeLibrary.
IScreenController* LoadScreenController(HMODULE* module);

// The same look-up for a program that links this code and loads the
// module library at run time (relay does): the second place is beside that
// library, `moduleLibrary` (a LoadLibraryA handle), where the module itself
// looks, rather than beside the caller's own code.
IScreenController* LoadScreenControllerFor(HMODULE moduleLibrary, HMODULE* module);

// The path LoadScreenController loads, built from the executable's path in
// Windows form; empty when the executable's path is not known.
std::string ScreenControllerPath();

// The second place: "control\IScreenController.dll" in the folder of the
// library (or executable) that holds the module's code; empty when unknown.
std::string ModuleControllerPath();

// Holds one CEncrypt settings object for a scope: made with
// CreateObject(2, 1) on construction (null when there is no controller or it
// made none) and given back with DestroyObject(object, 2) through a fresh
// load of the controller when the scope ends.
class CEncryptHolder {
 public:
  CEncryptHolder();
  ~CEncryptHolder();
  CEncryptHolder(const CEncryptHolder&) = delete;
  CEncryptHolder& operator=(const CEncryptHolder&) = delete;

  CEncrypt* Get() const { return m_pObject; }
  CEncrypt* operator->() const { return m_pObject; }
  explicit operator bool() const { return m_pObject != nullptr; }

 private:
  CEncrypt* m_pObject = nullptr;
  HMODULE m_hModule = nullptr;  // the handle of the load that made the object
};
