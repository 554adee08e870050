// Addresses come from hosts and from servers' Location headers: splitting
// one must never write past the part buffers the transfer gives it, and the
// parts it reports must lie within the address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/internet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  char scheme[16], host[64], user[32], password[32], path[1024], extra[1024];
  URL_COMPONENTSA uc{};
  uc.dwStructSize = sizeof uc;
  uc.lpszScheme = scheme;
  uc.dwSchemeLength = sizeof scheme;
  uc.lpszHostName = host;
  uc.dwHostNameLength = sizeof host;
  uc.lpszUserName = user;
  uc.dwUserNameLength = sizeof user;
  uc.lpszPassword = password;
  uc.dwPasswordLength = sizeof password;
  uc.lpszUrlPath = path;
  uc.dwUrlPathLength = sizeof path;
  uc.lpszExtraInfo = extra;
  uc.dwExtraInfoLength = sizeof extra;
  if (InternetCrackUrlA(url.c_str(), 0, 0, &uc)) {
    std::size_t length = std::strlen(url.c_str());
    const std::pair<const char*, DWORD> parts[] = {{scheme, uc.dwSchemeLength}, {host, uc.dwHostNameLength},
                                                   {user, uc.dwUserNameLength}, {password, uc.dwPasswordLength},
                                                   {path, uc.dwUrlPathLength},  {extra, uc.dwExtraInfoLength}};
    std::size_t sum = 0;
    for (const auto& [text, n] : parts) {
      if (std::strlen(text) != n) std::abort();
      sum += n;
    }
    if (sum > length) std::abort();
  }
  // Pointers into the address instead of copies.
  URL_COMPONENTSA ref{};
  ref.dwStructSize = sizeof ref;
  ref.dwHostNameLength = ref.dwUrlPathLength = ref.dwExtraInfoLength = 1;
  if (InternetCrackUrlA(url.c_str(), 0, 0, &ref)) {
    const char* begin = url.c_str();
    const char* end = begin + std::strlen(begin);
    for (auto [p, n] :
         {std::pair{ref.lpszHostName, ref.dwHostNameLength}, std::pair{ref.lpszUrlPath, ref.dwUrlPathLength},
          std::pair{ref.lpszExtraInfo, ref.dwExtraInfoLength}})
      if (p < begin || p + n > end) std::abort();
  }
  return 0;
}
