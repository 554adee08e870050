// Settings stores arrive inside downloaded cabinets: any bytes must load
// without a crash, and what loaded must survive its own save text unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  CSettingsStore store;
  store.LoadFromMemory(data, static_cast<std::uint32_t>(size), 0);
  char name[256];
  char value[64];
  for (int i = 0; i < store.GetSectionCount() && i < 64; ++i) {
    if (!store.GetSectionName(i, name, sizeof name)) continue;
    store.GetString(name, ".ver", value, sizeof value);
    store.GetInt(name, "version", -1);
  }
  std::string text = store.Serialize();
  CSettingsStore again;
  again.LoadFromMemory(text.data(), static_cast<std::uint32_t>(text.size()), 0);
  if (again.Serialize() != text) std::abort();
  return 0;
}
