// Splitting an address into scheme, credentials, host, port, path and extra
// information.
#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/internet.h"
#include "platform/internet_last_error.h"

namespace {

INTERNET_SCHEME SchemeNumber(std::string_view scheme) {
  // Only the scheme's side is lowered, so the names passed in must be lower case. The length check
  // keeps the loop inside name.
  auto is = [&](const char* name) {
    if (scheme.size() != std::strlen(name)) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(scheme[i])) != name[i]) return false;
    return true;
  };
  if (is("http")) return kSchemeHttp;
  if (is("https")) return kSchemeHttps;
  if (is("ftp")) return kSchemeFtp;
  if (is("file")) return kSchemeFile;
  return kSchemeUnknown;
}

INTERNET_PORT DefaultPort(INTERNET_SCHEME scheme) {
  switch (scheme) {
    case kSchemeHttp: return 80;
    case kSchemeHttps: return 443;
    case kSchemeFtp: return 21;
    default: return 0;
  }
}

// Hands one part over as the caller asked; false when its buffer is too small.
bool Deliver(std::string_view part, const char* base, LPSTR& buffer, DWORD& length) {
  // There are three cases: no buffer and length 0 skips the part; no buffer and another length
  // returns a pointer into the url with the part's size; a buffer gets a terminated copy. In the
  // pointer case a part is not terminated at its end, so the caller must go by the length.
  if (length == 0 && !buffer) return true;  // not wanted
  if (!buffer) {
    buffer = const_cast<LPSTR>(part.empty() ? base + std::strlen(base) : part.data());
    length = static_cast<DWORD>(part.size());
    return true;
  }
  // A host of 4 characters needs a length of 5. On failure length becomes 5, on success 4.
  if (part.size() + 1 > length) {
    length = static_cast<DWORD>(part.size() + 1);
    return false;
  }
  if (!part.empty()) std::memcpy(buffer, part.data(), part.size());
  buffer[part.size()] = 0;
  length = static_cast<DWORD>(part.size());
  return true;
}

}  // namespace

// Cuts the address from left to right using views into url, and copies nothing until the end. A
// syntax error returns before any Deliver call, so *parts is then unchanged.
BOOL InternetCrackUrlA(LPCSTR url, DWORD length, DWORD flags, URL_COMPONENTSA* parts) {
  if (!url || !parts || flags != 0) {
    internet_detail::SetLastError(kErrorInvalidParameter);
    return FALSE;
  }
  std::string_view all(url, length ? length : std::strlen(url));
  // The length given may reach past the text, so the address ends at the first null character.
  if (all.find('\0') != std::string_view::npos) all = all.substr(0, all.find('\0'));

  std::size_t colon = all.find(':');
  if (colon == 0 || colon == std::string_view::npos) {
    internet_detail::SetLastError(kInternetErrorUnrecognizedScheme);
    return FALSE;
  }
  std::string_view scheme = all.substr(0, colon);
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      internet_detail::SetLastError(kInternetErrorUnrecognizedScheme);
      return FALSE;
    }
  }
  // An unlisted scheme is not an error: it gets kSchemeUnknown and, unless the address names one,
  // port 0.
  INTERNET_SCHEME number = SchemeNumber(scheme);
  std::string_view rest = all.substr(colon + 1);

  std::string_view user, password, host;
  INTERNET_PORT port = DefaultPort(number);
  // Without "//" there is no host, credentials or port to read, and what follows the colon is path
  // and extra information.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // substr throws when its start lies past the end, so npos has to be handled apart. The same
    // holds for extra below.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' ends the credentials and their first ':' ends the user, so "u:p@q@host" gives
    // user "u", password "p@q" and host "host".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view credentials = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      std::size_t sep = credentials.find(':');
      user = credentials.substr(0, sep);
      if (sep != std::string_view::npos) password = credentials.substr(sep + 1);
    }
    std::string_view portText;
    // A bracketed host holds colons of its own, so the port is looked for only after the bracket.
    // "[::1]:8080" gives host "::1" and port text "8080".
    if (!authority.empty() && authority[0] == '[') {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) {
        internet_detail::SetLastError(kInternetErrorInvalidUrl);
        return FALSE;
      }
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') {
          internet_detail::SetLastError(kInternetErrorInvalidUrl);
          return FALSE;
        }
        portText = after.substr(1);
      }
    } else {
      std::size_t sep = authority.rfind(':');
      host = authority.substr(0, sep);
      if (sep != std::string_view::npos) portText = authority.substr(sep + 1);
    }
    // An empty port text, as in "host:", keeps the scheme's default.
    if (!portText.empty()) {
      unsigned long value = 0;
      for (char c : portText) {
        // Checking after each digit keeps value at 655359 or less, so a long run of digits cannot
        // wrap round into a valid port.
        if (!std::isdigit(static_cast<unsigned char>(c)) || (value = value * 10 + (c - '0')) > 65535) {
          internet_detail::SetLastError(kInternetErrorInvalidUrl);
          return FALSE;
        }
      }
      if (value == 0) {
        internet_detail::SetLastError(kInternetErrorInvalidUrl);
        return FALSE;
      }
      port = static_cast<INTERNET_PORT>(value);
    }
  }
  // The first '?' or '#' starts the extra information and stays in it: "/a?b#c" becomes "/a" and
  // "?b#c".
  std::size_t extraAt = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, extraAt);
  std::string_view extra = extraAt == std::string_view::npos ? std::string_view() : rest.substr(extraAt);

  bool fits = true;
  // &= does not short-circuit, so after one part fails the rest are still delivered, and one
  // failed call reports the size needed for each part that was too long.
  fits &= Deliver(scheme, url, parts->lpszScheme, parts->dwSchemeLength);
  fits &= Deliver(host, url, parts->lpszHostName, parts->dwHostNameLength);
  fits &= Deliver(user, url, parts->lpszUserName, parts->dwUserNameLength);
  fits &= Deliver(password, url, parts->lpszPassword, parts->dwPasswordLength);
  fits &= Deliver(path, url, parts->lpszUrlPath, parts->dwUrlPathLength);
  fits &= Deliver(extra, url, parts->lpszExtraInfo, parts->dwExtraInfoLength);
  parts->nScheme = number;
  parts->nPort = port;
  if (!fits) {
    internet_detail::SetLastError(kErrorInsufficientBuffer);
    return FALSE;
  }
  return TRUE;
}
