// The module as a host sees it: librelaycomms.so loaded with dlopen, the
// exports resolved by name, and the log lines captured through the
// controller's hook, byte for byte.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "relaycomms/controller.h"
#include "relaycomms/debug_output.h"
#include "relaycomms/exports.h"
#include "relaycomms/xml.h"
#include "support/run_program.h"

namespace {

using Line = std::pair<std::uint32_t, std::string>;

struct Captured {
  std::mutex mutex;
  std::vector<Line> lines;
};
Captured g_captured;

void Hook(std::uint32_t level, const char* text, void*) {
  std::lock_guard<std::mutex> lock(g_captured.mutex);
  g_captured.lines.emplace_back(level, text);
}

std::vector<Line> TakeLines() {
  std::lock_guard<std::mutex> lock(g_captured.mutex);
  return std::exchange(g_captured.lines, {});
}

Line L1(const char* text) { return {1, text}; }

// Loads the controller first (as a host keeps it loaded) so its hook is in
// place before the module asks for the sink.
class ModuleHost : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_ = dlopen(RC_BIN_DIR "/control/IScreenController.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(controller_, nullptr) << dlerror();
    auto set = reinterpret_cast<SetControllerLogCallbackFn>(dlsym(controller_, "SetControllerLogCallback"));
    ASSERT_NE(set, nullptr);
    set(&Hook, nullptr);
    module_ = dlopen(RC_BIN_DIR "/librelaycomms.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    supported_ = Resolve<GetSupportedObjectsFn>("GetSupportedObjects");
    query_ = Resolve<QueryTOVInterfaceFn>("QueryTOVInterface");
    kill_ = Resolve<KillInterfaceFn>("KillInterface");
    init_ = Resolve<zrCryptBlobInitFn>("zrCryptBlobInit");
    copy_ = Resolve<zrCryptBlobCopyFn>("zrCryptBlobCopy");
    TakeLines();
  }

  template <typename Fn>
  Fn Resolve(const char* name) {
    void* p = dlsym(module_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<Fn>(p);
  }

  void* controller_ = nullptr;
  void* module_ = nullptr;
  GetSupportedObjectsFn supported_ = nullptr;
  QueryTOVInterfaceFn query_ = nullptr;
  KillInterfaceFn kill_ = nullptr;
  zrCryptBlobInitFn init_ = nullptr;
  zrCryptBlobCopyFn copy_ = nullptr;
};

TEST_F(ModuleHost, GetSupportedObjectsListsThreeKinds) {
  std::uint32_t index = 0xFFFFFFFFu, kind = 77, value = 77;
  EXPECT_EQ(supported_(&index, &kind, &value), 1);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(kind, 77u);  // the count query writes only the index
  const std::uint32_t kinds[] = {22, 26, 32};
  for (std::uint32_t i = 0; i < 3; ++i) {
    index = i;
    kind = value = 0;
    EXPECT_EQ(supported_(&index, &kind, &value), 1);
    EXPECT_EQ(kind, kinds[i]);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(index, i);
  }
  for (std::uint32_t bad : {3u, 4u, 0xFFFFFFFEu}) {
    index = bad;
    kind = value = 77;
    EXPECT_EQ(supported_(&index, &kind, &value), 0) << bad;
    EXPECT_EQ(index, bad);
    EXPECT_EQ(kind, 77u);
    EXPECT_EQ(value, 77u);
  }
  EXPECT_EQ(supported_(nullptr, &kind, &value), 0);
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(ModuleHost, RefusedKindStillCountsAndTheLockLinesMarkZero) {
  void* out = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(query_(99, &out), 0);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(TakeLines(), std::vector<Line>{L1("Creating comms critical section\n")});

  // The count is 1 now: a second refused query logs nothing, and only the
  // second kill brings it back to zero.
  EXPECT_EQ(query_(99, &out), 0);
  EXPECT_EQ(kill_(99, nullptr), 0);
  EXPECT_TRUE(TakeLines().empty());
  EXPECT_EQ(kill_(99, nullptr), 0);
  EXPECT_EQ(TakeLines(), std::vector<Line>{L1("Deleting comms critical section\n")});

  // Back at zero, the next query creates again.
  EXPECT_EQ(query_(99, &out), 0);
  EXPECT_EQ(TakeLines(), std::vector<Line>{L1("Creating comms critical section\n")});
  EXPECT_EQ(kill_(99, nullptr), 0);
  EXPECT_EQ(TakeLines(), std::vector<Line>{L1("Deleting comms critical section\n")});
}

TEST_F(ModuleHost, KindThirtyTwoIsRefusedByKillYetCountsDown) {
  void* comms = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(query_(32, &comms), 1);
  std::vector<Line> lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], L1("Creating comms critical section\n"));

  void* parser = nullptr;
  EXPECT_EQ(query_(26, &parser), 1);
  EXPECT_EQ(kill_(26, parser), 1);
  EXPECT_TRUE(TakeLines().empty());  // the kind-32 object keeps the count above zero

  // The kill that brings the count to zero deletes the lock even though
  // the kind-32 object is still alive.
  EXPECT_EQ(kill_(32, comms), 0);
  EXPECT_EQ(TakeLines(), std::vector<Line>{L1("Deleting comms critical section\n")});
}

TEST_F(ModuleHost, ParserObjectWorksThroughItsTableAndIsKilled) {
  void* out = nullptr;
  ASSERT_EQ(query_(26, &out), 1);
  ASSERT_NE(out, nullptr);
  auto* parser = static_cast<IXMLParser*>(out);
  EXPECT_TRUE(parser->IsEmpty());
  ASSERT_NE(parser->SetText("msg/id", "7", 1), nullptr);
  char* buffer = nullptr;
  std::uint32_t capacity = 0, length = 0;
  EXPECT_TRUE(parser->GetXML(buffer, capacity, length, 0, 0, 1, 0, nullptr));
  ASSERT_NE(buffer, nullptr);
  EXPECT_STREQ(buffer, "<msg id=\"7\"/>");
  parser->FreeMemory(buffer);
  void* second = nullptr;
  ASSERT_EQ(query_(26, &second), 1);
  EXPECT_NE(second, out);
  EXPECT_EQ(kill_(26, second), 1);
  EXPECT_EQ(kill_(26, out), 1);
  EXPECT_EQ(TakeLines(), (std::vector<Line>{L1("Creating comms critical section\n"),
                                            L1("Deleting comms critical section\n")}));
}

TEST_F(ModuleHost, NullOutIsRefusedAndNullParserKillSucceeds) {
  EXPECT_EQ(query_(26, nullptr), 0);
  EXPECT_EQ(TakeLines(), (std::vector<Line>{L1("Creating comms critical section\n"),
                                            L1("QueryTOVInterface refused: no place for the object\n")}));
  EXPECT_EQ(kill_(26, nullptr), 1);
  EXPECT_EQ(TakeLines(), std::vector<Line>{L1("Deleting comms critical section\n")});
}

TEST_F(ModuleHost, BlobExportsInitAndCopyIndependently) {
  zrCryptBlob empty{5, 9, reinterpret_cast<std::uint8_t*>(0x10)};
  init_(&empty, 0);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.reserved, 0u);
  EXPECT_EQ(empty.data, nullptr);

  zrCryptBlob src{};
  init_(&src, 10);
  ASSERT_NE(src.data, nullptr);
  EXPECT_EQ(src.size, 10u);
  for (int i = 0; i < 10; ++i) src.data[i] = static_cast<std::uint8_t>(i * 3);
  src.reserved = 0xABCD;

  zrCryptBlob dst{};
  init_(&dst, 4);  // copy releases what dst held
  EXPECT_EQ(copy_(&dst, &src), 1u);
  EXPECT_EQ(dst.size, 10u);
  EXPECT_EQ(dst.reserved, 0xABCDu);
  ASSERT_NE(dst.data, nullptr);
  EXPECT_NE(dst.data, src.data);
  EXPECT_EQ(std::memcmp(dst.data, src.data, 10), 0);
  src.data[0] = 99;
  EXPECT_EQ(dst.data[0], 0);

  EXPECT_EQ(copy_(&dst, &dst), 1u);  // copying onto itself keeps the bytes
  EXPECT_EQ(dst.data[9], 27);

  zrCryptBlob zero{};
  init_(&zero, 0);
  zero.reserved = 4;
  EXPECT_EQ(copy_(&dst, &zero), 1u);
  EXPECT_EQ(dst.size, 0u);
  EXPECT_EQ(dst.data, nullptr);
  EXPECT_EQ(dst.reserved, 4u);
  std::free(src.data);
  EXPECT_TRUE(TakeLines().empty());
}

// --- where the controller is looked for -----------------------------------

struct ProbeRun {
  std::string output;
  int status = -1;
};

enum class Controller { kNowhere, kBesideHost, kBesideModule };

// Lays out a fresh folder as an install does, the probe host in bin/ and the
// module with its stream library in lib/, puts a controller where asked,
// and runs the probe from build/bin, where a controller does lie.
ProbeRun RunProbe(Controller where) {
  namespace fs = std::filesystem;
  const fs::path bin = RC_BIN_DIR;
  char tmpl[] = "/tmp/rc_probe_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  ProbeRun run;
  std::error_code failed;
  fs::create_directory(dir / "bin", failed);
  if (!failed) fs::create_directory(dir / "lib", failed);
  if (!failed) fs::copy_file(bin / "rc_module_probe", dir / "bin/rc_module_probe", failed);
  if (!failed) fs::copy_file(bin / "librelaycomms.so", dir / "lib/librelaycomms.so", failed);
  if (!failed) fs::copy_file(bin / "libZelcomms.so", dir / "lib/libZelcomms.so", failed);
  if (!failed && where != Controller::kNowhere) {
    const fs::path folder = dir / (where == Controller::kBesideHost ? "bin" : "lib") / "control";
    fs::create_directory(folder, failed);
    if (!failed) fs::copy_file(bin / "control/IScreenController.so", folder / "IScreenController.so", failed);
  }
  if (!failed) {
    rctest::Ran ran = rctest::RunProgram((dir / "bin/rc_module_probe").string(),
                                         {(dir / "lib/librelaycomms.so").string()},
                                         {.env = {"RELAYCOMMS_LOG"}, .workDir = bin.string(), .mergeErr = true});
    run.output = ran.out;
    run.status = ran.exited ? ran.code : -1;
  }
  fs::remove_all(dir);
  return run;
}

TEST(ControllerLocation, WithoutControllerBesideTheHostOrTheModuleLogsAreDroppedAndAllElseWorks) {
  ProbeRun run = RunProbe(Controller::kNowhere);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output,
            "supported 1 2\n"
            "query99 0 untouched\n"
            "kill99 0\n"
            "query26 1 object\n"
            "kill26 1\n"
            "copy 1 10 1\n"
            "controller absent\n"  // not even the one in the working folder
            "done\n");
}

TEST(ControllerLocation, ControllerBesideTheHostIsTheOneUsed) {
  ProbeRun run = RunProbe(Controller::kBesideHost);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("hook installed\n"), std::string::npos) << run.output;
  // The hook sits in the copy beside the probe: these lines prove the module
  // loaded that copy.
  EXPECT_NE(run.output.find("controller mapped\n"
                            "log 1 Creating comms critical section\\n\n"
                            "log 1 Deleting comms critical section\\n\n"
                            "log 1 Creating comms critical section\\n\n"
                            "log 1 Deleting comms critical section\\n\n"
                            "done\n"),
            std::string::npos)
      << run.output;
}

TEST(ControllerLocation, AnInstalledModuleFindsTheControllerBesideItself) {
  // bin/host with lib/librelaycomms.so and lib/control/: the installed layout.
  ProbeRun run = RunProbe(Controller::kBesideModule);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("hook installed"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("copy 1 10 1\ncontroller mapped\ndone\n"), std::string::npos) << run.output;
}

}  // namespace

namespace {

void CollectDebug(const char* text, void* context) { static_cast<std::string*>(context)->append(text); }

}  // namespace

// The debugger-output channel reaches a host through its own export: a sort
// that exchanges two children writes its trace there, and nothing once the
// callback is removed.
TEST_F(ModuleHost, DebuggerOutputReachesTheHostCallback) {
  auto set = Resolve<SetDebugOutputCallbackFn>("SetDebugOutputCallback");
  ASSERT_NE(set, nullptr);
  std::string seen;
  EXPECT_EQ(set(&CollectDebug, &seen), nullptr);

  void* out = nullptr;
  ASSERT_EQ(query_(26, &out), 1);
  auto* doc = static_cast<IXMLParser*>(out);
  ASSERT_TRUE(doc->Create("<r><i k=\"2\"/><i k=\"1\"/></r>"));
  EXPECT_TRUE(doc->GetRootNode()->SortChildren("k", 1, 1, nullptr, 0, 0));
  EXPECT_EQ(seen.rfind("Between\n  ", 0), 0u) << seen;
  EXPECT_NE(seen.find("Sorted\n"), std::string::npos) << seen;

  EXPECT_EQ(set(nullptr, nullptr), &CollectDebug);
  seen.clear();
  EXPECT_TRUE(doc->GetRootNode()->SortChildren("k", 1, 0, nullptr, 0, 0));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(kill_(26, doc), 1);
}
