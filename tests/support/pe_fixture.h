// Real PE files with version records, made at test time with the MinGW
// binutils (windres compiles the record, ld links it into a DLL).
#pragma once

#include <string>

namespace test_support {

struct VersionRecord {
  std::string fileVersion;                     // "" leaves the FileVersion value out
  std::string table = "040904e4";              // the string table's language and code page
  std::string translation = "0x0409, 0x04e4";  // "" leaves VarFileInfo out
};

enum class PeKind { kPe32, kPe32Plus };

// Writes `path` as a DLL holding the record; returns false (and logs why on
// stderr) when the tools fail.
bool MakeVersionedPe(const std::string& path, const VersionRecord& record, PeKind kind = PeKind::kPe32Plus);
// A DLL without any resources.
bool MakePlainPe(const std::string& path, PeKind kind = PeKind::kPe32Plus);

// A fresh empty folder under the build tree's temporary area.
std::string MakeTempDir(const std::string& tag);

}  // namespace test_support
