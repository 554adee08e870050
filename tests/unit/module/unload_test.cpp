// The module unloaded while a thread that used it lives on: when that thread
// ends, nothing of the module's may be left for the system to call.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/module_loading.h"
#include "relaycomms/exports.h"
#include "relaycomms/xml.h"

namespace {

#ifdef _WIN32
constexpr char kModule[] = RC_BIN_DIR "/relaycomms.dll";
#else
constexpr char kModule[] = RC_BIN_DIR "/librelaycomms.so";
#endif

TEST(ModuleUnload, AThreadThatParsedEndsCleanlyAfterTheModuleIsGone) {
  HMODULE module = LoadLibraryA(kModule);
  ASSERT_NE(module, nullptr) << kModule;
  auto query =
      reinterpret_cast<QueryTOVInterfaceFn>(reinterpret_cast<void*>(GetProcAddress(module, "QueryTOVInterface")));
  auto kill = reinterpret_cast<KillInterfaceFn>(reinterpret_cast<void*>(GetProcAddress(module, "KillInterface")));
  ASSERT_TRUE(query && kill);

  std::mutex lock;
  std::condition_variable changed;
  bool parsed = false, unloaded = false, ok = false;
  // Parsing gives the thread the module's per-thread block cache.
  std::thread user([&] {
    void* object = nullptr;
    if (query(kObjectKindXmlParser, &object) && object) {
      auto* parser = static_cast<IXMLParser*>(object);
      ok = parser->Create("<msg><a>1</a><b x=\"2\">three</b></msg>") &&
           parser->GetDWordDefault("msg/b/x", 0) == 2;
      kill(kObjectKindXmlParser, object);
    }
    std::unique_lock<std::mutex> guard(lock);
    parsed = true;
    changed.notify_all();
    changed.wait(guard, [&] { return unloaded; });
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return parsed; });
  }
  EXPECT_TRUE(ok);
  EXPECT_TRUE(FreeLibrary(module));
#ifdef _WIN32
  // Really gone, or the thread's end below proves nothing.
  EXPECT_EQ(GetModuleHandleA("relaycomms.dll"), nullptr);
#endif
  {
    std::lock_guard<std::mutex> guard(lock);
    unloaded = true;
  }
  changed.notify_all();
  user.join();  // the thread's end runs whatever is registered for it
}

}  // namespace
