// The blob exports, and the release the module's own in-memory extraction
// uses for the blobs it fills.
#include "base/blob.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"

RC_EXPORT void zrCryptBlobInit(zrCryptBlob* blob, std::uint32_t size) {
  if (!blob) {
    LogLine("zrCryptBlobInit refused: no blob\n");
    return;
  }
  blob->reserved = 0;
  blob->data = size ? static_cast<std::uint8_t*>(std::calloc(size, 1)) : nullptr;
  blob->size = blob->data ? size : 0;
}

RC_EXPORT std::uint32_t zrCryptBlobCopy(zrCryptBlob* dst, const zrCryptBlob* src) {
  if (!dst || !src) {
    LogLine("zrCryptBlobCopy refused: no source or destination blob\n");
    return 0;
  }
  if (dst == src) return 1;  // releasing first would free the source
  // A destination that is a plain struct copy of the source shares its
  // block: that block is the source's, so it is neither released nor read
  // after release.
  std::uint8_t* const old = dst->data != src->data ? dst->data : nullptr;
  std::uint8_t* copy = nullptr;
  bool ok = true;
  if (src->size != 0) {
    copy = src->data ? static_cast<std::uint8_t*>(std::malloc(src->size)) : nullptr;
    if (copy)
      std::memcpy(copy, src->data, src->size);
    else
      ok = false;
  }
  std::free(old);
  dst->data = copy;
  dst->size = copy ? src->size : 0;
  dst->reserved = src->reserved;
  return ok ? 1 : 0;
}

std::uint32_t zrCryptBlobFree(zrCryptBlob* blob) {
  if (!blob) return 0;
  std::free(blob->data);
  blob->data = nullptr;
  blob->size = 0;
  blob->reserved = 0;
  return 1;
}
