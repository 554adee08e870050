// zrCryptBlob: the byte blob of the blob exports and of the in-memory cabinet
// extraction. The two 32-bit fields are followed by the data pointer at its
// natural alignment: 12 bytes in all on 32-bit, 16 on 64-bit. The blob only
// ever lives in memory that host and module share, so the natural layout of
// each architecture is the one both sides compile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "relaycomms/types.h"

extern "C" {

struct zrCryptBlob {
  std::uint32_t size;      // bytes at data
  std::uint32_t reserved;  // 0 after init, copied by copy; no other meaning
  std::uint8_t* data;      // heap block owned by the blob, or null
};

}  // extern "C"

static_assert(offsetof(zrCryptBlob, data) == 8, "the host shares zrCryptBlob's layout");
static_assert(sizeof(zrCryptBlob) == 8 + sizeof(void*), "the host shares zrCryptBlob's layout");
