// Downloaded master version and index files are cabinets unpacked in memory:
// any bytes must give a blob or none, within bounded memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "upgrade/cabinet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> copy(data, data + size);
  zrCryptBlob src{static_cast<std::uint32_t>(copy.size()), 0, copy.data()};
  zrCryptBlob dst{};
  CabError error;
  ExtractCabinetToMemory(&src, &dst, &error);
  if (dst.data) {
    // The result is always terminated one byte past its size.
    if (dst.data[dst.size] != 0) std::abort();
  } else if (dst.size != 0) {
    std::abort();
  }
  zrCryptBlobFree(&dst);
  return 0;
}
