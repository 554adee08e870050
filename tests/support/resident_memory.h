// The process's resident memory, for tests and the soak host that bound its
// growth.
#pragma once

#include <cstdint>

namespace test_support {

// Bytes of this process resident in memory now; 0 when it cannot be read.
std::uint64_t ResidentBytes();

}  // namespace test_support
