// A minimal host: loads the module given on the command line, uses every
// export once and prints what happened, one fact a line. When a controller
// lies in control/ beside this executable, it installs the controller's log
// hook first and prints every line the module logged.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "relaycomms/controller.h"
#include "relaycomms/exports.h"

namespace {

// Loads the optional controller, then the module, looks up five exports and calls them in a fixed
// order. Return values are printed, not judged: the exit code is 2 for a wrong argument count, 1
// when setup or a lookup fails, and 0 once the calls have run. Hook gathers log text in this
// vector, which is printed after the calls so that log lines don't mix with the facts.
std::vector<std::string> g_lines;

void Hook(std::uint32_t level, const char* text, void*) {
  std::string line = std::to_string(level) + " ";
  // A newline becomes a backslash and an n, so an entry stays on one output line: level 3 with
  // "ab" and a newline is kept as 3 ab\n.
  for (const char* p = text; *p; ++p) line += *p == '\n' ? std::string("\\n") : std::string(1, *p);
  g_lines.push_back(line);
}

// Returning 0 keeps dl_iterate_phdr going through the remaining objects; data points to the
// caller's counter.
int CountMapped(dl_phdr_info* info, size_t, void* data) {
  if (info->dlpi_name && std::strstr(info->dlpi_name, "IScreenController")) ++*static_cast<int*>(data);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rc_module_probe MODULE\n");
    return 2;
  }
  char exe[PATH_MAX] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 1;
  // The range ends just past the last slash, so /opt/t/probe gives /opt/t/ before the suffix.
  std::string controllerPath = std::string(exe, std::strrchr(exe, '/') + 1) + "control/IScreenController.so";
  if (access(controllerPath.c_str(), F_OK) == 0) {
    void* controller = dlopen(controllerPath.c_str(), RTLD_NOW);
    auto set = controller
                   ? reinterpret_cast<SetControllerLogCallbackFn>(dlsym(controller, "SetControllerLogCallback"))
                   : nullptr;
    if (!set) return 1;
    set(&Hook, nullptr);
    std::printf("hook installed\n");
  }

  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::printf("no module: %s\n", dlerror());
    return 1;
  }
  auto query = reinterpret_cast<QueryTOVInterfaceFn>(dlsym(module, "QueryTOVInterface"));
  auto kill = reinterpret_cast<KillInterfaceFn>(dlsym(module, "KillInterface"));
  auto supported = reinterpret_cast<GetSupportedObjectsFn>(dlsym(module, "GetSupportedObjects"));
  auto init = reinterpret_cast<zrCryptBlobInitFn>(dlsym(module, "zrCryptBlobInit"));
  auto copy = reinterpret_cast<zrCryptBlobCopyFn>(dlsym(module, "zrCryptBlobCopy"));
  if (!query || !kill || !supported || !init || !copy) return 1;

  std::uint32_t index = 0xFFFFFFFFu, kind = 0, value = 0;
  int ok = supported(&index, &kind, &value);
  std::printf("supported %d %u\n", ok, index);
  // A non-null marker tells an out pointer left alone from one set to null.
  void* object = reinterpret_cast<void*>(1);
  ok = query(99, &object);
  std::printf("query99 %d %s\n", ok, object == reinterpret_cast<void*>(1) ? "untouched" : "changed");
  std::printf("kill99 %d\n", kill(99, nullptr));
  object = nullptr;
  ok = query(26, &object);
  std::printf("query26 %d %s\n", ok, object ? "object" : "null");
  std::printf("kill26 %d\n", kill(26, object));
  zrCryptBlob a{}, b{};
  init(&a, 10);
  std::memset(a.data, 7, 10);
  std::uint32_t copied = copy(&b, &a);
  // The last number is 1 only if b has a buffer of its own whose tenth byte is the 7 written to a.
  std::printf("copy %u %u %d\n", copied, b.size, b.data && b.data != a.data && b.data[9] == 7);
  std::free(a.data);
  std::free(b.data);

  int mapped = 0;
  dl_iterate_phdr(&CountMapped, &mapped);
  std::printf("controller %s\n", mapped ? "mapped" : "absent");
  for (const std::string& line : g_lines) std::printf("log %s\n", line.c_str());
  std::printf("done\n");
  return 0;
}
