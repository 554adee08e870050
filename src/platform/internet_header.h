// A response header as both systems' HTTP clients keep it: how its lines
// are read and how HttpQueryInfoA answers from it. Only plain Windows types
// here, so that the WinInet side can include it beside <wininet.h>.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace internet_header {

struct Field {
  std::string name;
  std::string value;
};

struct Response {
  int status = 0;
  std::string version;
  std::string statusText;
  std::string rawHeaders;  // status line and fields, CRLF-separated, blank line at the end
  std::vector<Field> fields;
};

// Spaces and tabs at both ends, line ends at the end.
std::string_view Trim(std::string_view text);

// "HTTP/1.1 206 Partial Content" (line end removed): a new response, whose
// fields start empty. rawHeaders is the caller's.
void ReadStatusLine(Response& response, std::string_view line);
// One line after the status line (line end removed, not empty): a field, or
// the continuation of the last one.
void ReadFieldLine(Response& response, std::string_view line);

// HttpQueryInfoA's answer to `query`: 0 with the text or number in buffer
// and its size in *length (and *index moved on past the field found), or the
// error number the call leaves, with the size needed in *length for
// kErrorInsufficientBuffer. `length` is not null.
DWORD Answer(const Response& response, DWORD query, void* buffer, DWORD* length, DWORD* index);

}  // namespace internet_header
