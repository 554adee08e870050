/*
 * Reads a response header line by line into a Response and answers queries from it. ReadStatusLine
 * has to come first, since it empties the field list that ReadFieldLine then fills in order of
 * arrival. Answer picks a text, either a stored part or the value of a named field, and hands it
 * to GiveText or GiveNumber, which share one convention: 0 on success, an error number otherwise.
 * No state is kept between calls; the caller's index carries the position among fields of the same
 * name.
 */
#include "platform/internet_header.h"

#include <cstdint>
#include <cstring>

#include "platform/internet.h"

namespace internet_header {

namespace {

// Field names compare without regard to ASCII case, whatever the locale.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* FieldName(DWORD query) {
  switch (query) {
    case kHttpQueryContentType: return "Content-Type";
    case kHttpQueryContentLength: return "Content-Length";
    case kHttpQueryLocation: return "Location";
    case kHttpQueryContentRange: return "Content-Range";
    default: return nullptr;
  }
}

DWORD GiveText(const std::string& text, void* buffer, DWORD* length) {
  // On failure the size counts the terminator, on success it does not: "abc" asks for 4 and then
  // reports 3.
  if (!buffer || *length < text.size() + 1) {
    *length = static_cast<DWORD>(text.size() + 1);
    return kErrorInsufficientBuffer;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<DWORD>(text.size());
  return 0;
}

DWORD GiveNumber(const std::string& text, void* buffer, DWORD* length) {
  if (!buffer || *length < sizeof(DWORD)) {
    *length = sizeof(DWORD);
    return kErrorInsufficientBuffer;
  }
  std::uint64_t value = 0;
  if (text.empty()) return kHttpErrorInvalidHeader;
  for (char c : text) {
    // The limit is checked after each digit, so value is at most 0xFFFFFFFF before the next
    // multiplication and cannot overflow 64 bits. 4294967295 is accepted, 4294967296 refused, and
    // so is a sign or a space.
    if (c < '0' || c > '9' || (value = value * 10 + (c - '0')) > 0xFFFFFFFFull) return kHttpErrorInvalidHeader;
  }
  DWORD number = static_cast<DWORD>(value);
  std::memcpy(buffer, &number, sizeof number);
  *length = sizeof number;
  return 0;
}

}  // namespace

// The result points into the caller's text and is valid only as long as that text is.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void ReadStatusLine(Response& r, std::string_view line) {
  r.fields.clear();
  std::size_t sp = line.find(' ');
  r.version.assign(line.substr(0, sp));
  r.status = 0;
  r.statusText.clear();
  // Without a space the whole line has become the version, and the status stays 0.
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  std::size_t i = 0;
  // Stops at three digits or the first other character: "206 Partial Content" gives 206 and leaves
  // " Partial Content" to be trimmed.
  while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9')
    r.status = r.status * 10 + (rest[i++] - '0');
  r.statusText.assign(Trim(rest.substr(i)));
}

void ReadFieldLine(Response& r, std::string_view line) {
  if ((line.front() == ' ' || line.front() == '\t') && !r.fields.empty()) {
    // The line's own leading blanks are trimmed and replaced by one space, so "a" followed by a
    // tab and "b" becomes "a b".
    r.fields.back().value += ' ';
    r.fields.back().value.append(Trim(line));
    return;
  }
  // Splits at the first colon, so the value may hold more of them. A line with no colon is
  // dropped.
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    r.fields.push_back({std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
}

DWORD Answer(const Response& r, DWORD query, void* buffer, DWORD* length, DWORD* index) {
  const bool number = (query & kHttpQueryFlagNumber) != 0;
  const DWORD what = query & 0xFFFF;
  if (query & ~(kHttpQueryFlagNumber | 0xFFFFu)) return kErrorInvalidParameter;
  std::string text;
  switch (what) {
    case kHttpQueryStatusCode: text = std::to_string(r.status); break;
    case kHttpQueryStatusText: text = r.statusText; break;
    case kHttpQueryVersion: text = r.version; break;
    case kHttpQueryRawHeadersCrlf: text = r.rawHeaders; break;
    default: {
      std::string name;
      if (what == kHttpQueryCustom) {
        if (!buffer) return kErrorInvalidParameter;
        // The name arrives in the buffer that will receive the answer, so it is copied out first.
        // strnlen keeps the read within *length when there is no terminator.
        name.assign(static_cast<const char*>(buffer), strnlen(static_cast<const char*>(buffer), *length));
      } else if (const char* known = FieldName(what)) {
        name = known;
      } else {
        return kErrorInvalidParameter;
      }
      const DWORD wanted = index ? *index : 0;
      DWORD seen = 0;
      const Field* found = nullptr;
      for (const Field& f : r.fields) {
        // seen grows only on a name match, so it counts fields of this name alone. With two such
        // fields, *index 1 finds the second, and the following call, with 2, finds none.
        if (SameName(f.name, name) && seen++ == wanted) {
          found = &f;
          break;
        }
      }
      if (!found) return kHttpErrorHeaderNotFound;
      DWORD error = number ? GiveNumber(found->value, buffer, length) : GiveText(found->value, buffer, length);
      // The index stays put on an error, so a retry with a larger buffer gets the same field.
      if (!error && index) ++*index;
      return error;
    }
  }
  // With the number flag a status of 206 is returned as a DWORD, while a status text such as "OK"
  // fails as an invalid header.
  return number ? GiveNumber(text, buffer, length) : GiveText(text, buffer, length);
}

}  // namespace internet_header
