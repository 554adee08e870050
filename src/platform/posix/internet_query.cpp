// Answering questions about the response header.
#include <strings.h>
#include <cstring>
#include <string>

#include "platform/posix/internet_internal.h"

using namespace internet_detail;

namespace {

const char* FieldName(DWORD query) {
  switch (query) {
    case kHttpQueryContentType: return "Content-Type";
    case kHttpQueryContentLength: return "Content-Length";
    case kHttpQueryLocation: return "Location";
    case kHttpQueryContentRange: return "Content-Range";
    default: return nullptr;
  }
}

BOOL GiveText(const std::string& text, void* buffer, DWORD* length) {
  if (!buffer || *length < text.size() + 1) {
    *length = static_cast<DWORD>(text.size() + 1);
    SetLastError(kErrorInsufficientBuffer);
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<DWORD>(text.size());
  return TRUE;
}

BOOL GiveNumber(const std::string& text, void* buffer, DWORD* length) {
  if (!buffer || *length < sizeof(DWORD)) {
    *length = sizeof(DWORD);
    SetLastError(kErrorInsufficientBuffer);
    return FALSE;
  }
  std::uint64_t value = 0;
  bool valid = !text.empty();
  for (char c : text) {
    if (c < '0' || c > '9' || (value = value * 10 + (c - '0')) > 0xFFFFFFFFull) {
      valid = false;
      break;
    }
  }
  if (!valid) {
    SetLastError(kHttpErrorInvalidHeader);
    return FALSE;
  }
  DWORD number = static_cast<DWORD>(value);
  std::memcpy(buffer, &number, sizeof number);
  *length = sizeof number;
  return TRUE;
}

}  // namespace

BOOL HttpQueryInfoA(HINTERNET request, DWORD query, void* buffer, DWORD* length, DWORD* index) {
  auto r = LookupAs<Request>(request, Kind::kRequest);
  if (!r) return FALSE;
  if (!length) {
    SetLastError(kErrorInvalidParameter);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(r->busy);
  if (!r->sent) {
    SetLastError(kInternetErrorIncorrectHandleState);
    return FALSE;
  }
  bool number = (query & kHttpQueryFlagNumber) != 0;
  DWORD what = query & 0xFFFF;
  if (query & ~(kHttpQueryFlagNumber | 0xFFFFu)) {
    SetLastError(kErrorInvalidParameter);
    return FALSE;
  }
  std::string text;
  switch (what) {
    case kHttpQueryStatusCode: text = std::to_string(r->status); break;
    case kHttpQueryStatusText: text = r->statusText; break;
    case kHttpQueryVersion: text = r->version; break;
    case kHttpQueryRawHeadersCrlf: text = r->rawHeaders; break;
    default: {
      std::string name;
      if (what == kHttpQueryCustom) {
        if (!buffer) {
          SetLastError(kErrorInvalidParameter);
          return FALSE;
        }
        name.assign(static_cast<const char*>(buffer), strnlen(static_cast<const char*>(buffer), *length));
      } else if (const char* known = FieldName(what)) {
        name = known;
      } else {
        SetLastError(kErrorInvalidParameter);
        return FALSE;
      }
      DWORD wanted = index ? *index : 0;
      DWORD seen = 0;
      bool found = false;
      for (const HeaderField& f : r->fields) {
        if (strcasecmp(f.name.c_str(), name.c_str()) != 0) continue;
        if (seen++ == wanted) {
          text = f.value;
          found = true;
          break;
        }
      }
      if (!found) {
        SetLastError(kHttpErrorHeaderNotFound);
        return FALSE;
      }
      BOOL ok = number ? GiveNumber(text, buffer, length) : GiveText(text, buffer, length);
      if (ok && index) ++*index;
      return ok;
    }
  }
  return number ? GiveNumber(text, buffer, length) : GiveText(text, buffer, length);
}
