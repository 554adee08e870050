// Writing cabinets, for publishing upgrade locations (relay pack): one MSZIP
// folder holding one member, as the upgrade's extraction reads them. Built on
// libgcab on Linux and on cabinet.dll's FCI on Windows; the module itself only
// reads cabinets, so this is a library of its own that the module never links.
#pragma once

#include <cstddef>
#include <string>

namespace platform_cabinet {

// Writes `path` as a cabinet of one member named `member` holding `size`
// bytes of `data`, stamped with `unixTime` (seconds, kept as UTC). The file
// is written beside `path` and renamed over it, so a failure leaves the old
// file as it was; `why` then says what failed. The folder must exist.
bool WriteSingleMemberCabinet(const std::string& path, const std::string& member, const void* data,
                              std::size_t size, long long unixTime, std::string* why);

}  // namespace platform_cabinet
