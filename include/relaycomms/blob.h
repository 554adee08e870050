// zrCryptBlob: the byte blob of the blob exports and of the in-memory cabinet
// extraction. On 64-bit the two 32-bit fields are followed by the data
// pointer at its natural alignment (16 bytes in all).
#pragma once

#include <cstdint>

#include "relaycomms/types.h"

extern "C" {

struct zrCryptBlob {
  std::uint32_t size;      // bytes at data
  std::uint32_t reserved;  // 0 after init, copied by copy; no other meaning
  std::uint8_t* data;      // heap block owned by the blob, or null
};

}  // extern "C"

static_assert(sizeof(zrCryptBlob) == 16, "zrCryptBlob layout is part of the ABI");
