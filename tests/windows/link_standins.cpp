// Two module functions the cabinet code calls whose files cannot be built
// here until the platform layer's Windows side is in (their files include
// POSIX-only platform headers). Each is the module's definition, copied; the
// module's Windows build links the real ones instead of this file.
#include <cstdlib>
#include <cstring>

#include "base/blob.h"
#include "upgrade/file_ops.h"

std::uint32_t zrCryptBlobFree(zrCryptBlob* blob) {
  if (!blob) return 0;
  std::free(blob->data);
  blob->data = nullptr;
  blob->size = 0;
  blob->reserved = 0;
  return 1;
}

bool IsContainedRelativePath(const char* name) {
  if (!name || !*name) return false;
  if (name[0] == '\\' || name[0] == '/') return false;
  if (std::strchr(name, ':')) return false;
  const char* p = name;
  for (;;) {
    const char* end = p;
    while (*end && *end != '\\' && *end != '/') ++end;
    std::size_t len = static_cast<std::size_t>(end - p);
    if (len == 0) return false;
    if (len == 2 && p[0] == '.' && p[1] == '.') return false;
    if (!*end) return true;
    p = end + 1;
  }
}
