/*
 * Takes the second field of /proc/self/statm, which Linux gives in pages, and multiplies it by the
 * page size to get bytes.
 */
#include "support/resident_memory.h"

#include <unistd.h>

#include <cstdio>

namespace test_support {

std::uint64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace test_support
