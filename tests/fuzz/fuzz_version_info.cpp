// Module files on disk are read for their version record: any bytes, as a
// whole PE image or as a bare record, must give a version text or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/version_info.h"

namespace {

void Query(const std::uint8_t* raw, std::size_t size) {
  if (size > 0xFFFF) size = 0xFFFF;
  std::vector<std::uint8_t> block(version_info::BlockSizeFor(size));
  version_info::BuildBlock(raw, size, block.data());
  const char* paths[] = {"\\",
                         "\\VarFileInfo\\Translation",
                         "\\StringFileInfo\\040904e4\\FileVersion",
                         "\\StringFileInfo\\040904b0\\FileVersion",
                         "\\StringFileInfo",
                         "\\\\x\\y\\z\\w"};
  for (const char* p : paths) {
    void* v = nullptr;
    UINT len = 0;
    if (!VerQueryValueA(block.data(), p, &v, &len)) continue;
    auto* at = static_cast<std::uint8_t*>(v);
    // Whatever comes back lies inside the block.
    if (at < block.data() || at + len > block.data() + block.size()) std::abort();
    volatile std::uint8_t sink = 0;
    for (UINT i = 0; i < len; ++i) sink = sink ^ at[i];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> raw;
  if (version_info::FindVersionResource(data, size, &raw)) Query(raw.data(), raw.size());
  Query(data, size);
  return 0;
}
