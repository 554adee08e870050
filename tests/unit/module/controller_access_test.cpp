// Linux only: the dlopen-based stand-in for loading libraries by Windows name.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/controller_access.h"
#include "platform/module_loading.h"

namespace {

std::string Backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// readlink adds no terminator; the zeroed buffer and the byte held back from its size supply one.
std::string ExePath() {
  char exe[PATH_MAX] = {};
  EXPECT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  return exe;
}

TEST(ModuleLoading, LibraryNamesMapFromWindowsForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\game\\control\\IScreenController.dll", "C:/game/control/IScreenController.so"},
      {"\\opt\\x\\Zelcomms.DLL", "/opt/x/Zelcomms.so"},
      {"plain.so", "plain.so"},
      {"name.dll.bak", "name.dll.bak"},
      {"a.dl", "a.dl"},
      {"", ""},
  };
  // Backslashes become slashes, and .dll in either case becomes .so, but only at the very end:
  // "name.dll.bak" stays as it is.
  for (const Case& c : cases) EXPECT_EQ(MapLibraryPath(c.in), c.out) << c.in;
  EXPECT_EQ(LoadLibraryA("\\nonexistent\\folder\\None.dll"), nullptr);
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "GetObjectController"), nullptr);
  EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST(ModuleLoading, ModuleFileNameIsTheExecutableInWindowsForm) {
  std::string want = Backslashed(ExePath());
  char buf[PATH_MAX];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  EXPECT_EQ(n, want.size());
  EXPECT_EQ(std::string(buf), want);

  char small[8];
  // A name that does not fit is cut and terminated, and the return value equals the buffer size: 8
  // bytes hold 7 characters and the NUL. A complete name returns its length without the NUL, as
  // checked above.
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), sizeof small);
  EXPECT_EQ(std::string(small), want.substr(0, 7));
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, 0), 0u);

  HMODULE lib = LoadLibraryA(RC_BIN_DIR "\\control\\IScreenController.dll");
  ASSERT_NE(lib, nullptr);
  n = GetModuleFileNameA(lib, buf, sizeof buf);
  // The name comes back in Windows form but with the .so that was really loaded, not the .dll that
  // was asked for.
  EXPECT_EQ(std::string(buf, n), Backslashed(RC_BIN_DIR "/control/IScreenController.so"));
  EXPECT_TRUE(FreeLibrary(lib));
}

TEST(ModuleLoading, ModuleHandleFromAnAddressNamesTheLibraryThatHoldsIt) {
  HMODULE lib = LoadLibraryA(RC_BIN_DIR "\\control\\IScreenController.dll");
  ASSERT_NE(lib, nullptr);
  void* code = GetProcAddress(lib, "GetObjectController");
  ASSERT_NE(code, nullptr);
  HMODULE found = nullptr;
  // With the from-address flag, the second argument is an address inside the library and not a
  // name; an exported function serves as one.
  ASSERT_TRUE(GetModuleHandleExA(kModuleHandleFromAddress | kModuleHandleUnchangedRefcount, code, &found));
  char buf[PATH_MAX];
  DWORD n = GetModuleFileNameA(found, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), Backslashed(RC_BIN_DIR "/control/IScreenController.so"));

  // Code of the executable itself names the executable.
  static int local = 0;
  // A static variable lies in the executable's own image, unlike a stack variable, so its address
  // identifies the executable.
  ASSERT_TRUE(GetModuleHandleExA(kModuleHandleFromAddress | kModuleHandleUnchangedRefcount, &local, &found));
  n = GetModuleFileNameA(found, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), Backslashed(ExePath()));

  // Refused: no address, or a look-up by name, which nothing here needs.
  EXPECT_FALSE(GetModuleHandleExA(kModuleHandleFromAddress | kModuleHandleUnchangedRefcount, nullptr, &found));
  EXPECT_EQ(found, nullptr);
  EXPECT_FALSE(GetModuleHandleExA(kModuleHandleUnchangedRefcount, code, &found));
  // The look-up took no reference: one FreeLibrary balances the one load.
  EXPECT_TRUE(FreeLibrary(lib));
}

TEST(ControllerAccess, FindsTheControllerBesideTheExecutable) {
  std::string exe = ExePath();
  // The +1 keeps the trailing slash, so "control" can be appended directly.
  std::string folder = exe.substr(0, exe.rfind('/') + 1);
  EXPECT_EQ(ScreenControllerPath(), Backslashed(folder) + "control\\IScreenController.dll");
  // Linked into this executable, the module's own folder is the same one.
  EXPECT_EQ(ModuleControllerPath(), ScreenControllerPath());

  HMODULE module = nullptr;
  IScreenController* controller = LoadScreenController(&module);
  ASSERT_NE(controller, nullptr);
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(FreeLibrary(module));
  // What the controller gave stays valid after the handle is released.
  EXPECT_NE(controller->GetLogSink(), nullptr);
}

// The holder obtains the settings object when it is built and gives it back to the controller when
// it goes out of scope, so callers need no DestroyObject of their own.
TEST(ControllerAccess, HolderGivesTheSettingsObjectBackAtScopeEnd) {
  CEncrypt* seen = nullptr;
  {
    CEncryptHolder holder;
    ASSERT_TRUE(holder);
    // Kept past the holder's life only to be offered to the controller again; it must not be
    // dereferenced after the inner scope.
    seen = holder.Get();
    EXPECT_TRUE(holder->SetInt("s", "k", 3));
    EXPECT_EQ(holder->GetInt("S", "K", 0), 3);
  }
  HMODULE module = nullptr;
  IScreenController* controller = LoadScreenController(&module);
  ASSERT_NE(controller, nullptr);
  // Already destroyed by the holder: the controller refuses a second time.
  EXPECT_NE(controller->DestroyObject(seen, 2), 0);
  // Balances the load made by LoadScreenController, whose caller owns the module handle it fills
  // in.
  FreeLibrary(module);
}

}  // namespace
