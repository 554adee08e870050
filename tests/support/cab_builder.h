// Hand-made cabinets for the cases a packer will not produce: any member
// name, format version, compression type or set flags. Members are stored
// uncompressed in one folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct CabMember {
  std::string name;
  std::string data;
};

struct CabOptions {
  std::uint8_t versionMajor = 1, versionMinor = 3;
  std::uint16_t compType = 0;  // what the folder claims; the data stays stored
  bool continuedFromPrevious = false;
  bool continuedToNext = false;
};

std::string BuildCabinet(const std::vector<CabMember>& members, const CabOptions& options = {});

// Runs Debian's gcab in `dir` over the given member paths (MSZIP when zip).
bool GcabCreate(const std::string& dir, const std::string& cabPath, const std::vector<std::string>& members,
                bool zip = true);

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace test_support
