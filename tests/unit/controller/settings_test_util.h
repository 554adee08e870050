// What the settings store tests share: a temporary folder and whole-file
// reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "settings_store.h"

struct TempDir {
  std::string path;
  TempDir() {
    std::random_device seed;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
      std::filesystem::path p = base / ("rc_settings_" + std::to_string(seed()));
      // create_directory returns false if the folder already exists, so a name taken by someone
      // else leads to another try and never to a shared folder.
      if (std::filesystem::create_directory(p)) {
        path = p.string();
        return;
      }
    }
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string File(const char* name) const { return path + "/" + name; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
    return out;
  }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The result of GetString is ignored, so a missing key and an empty value both come back as "".
// The capacity includes the terminator: cap 16 yields at most 15 characters.
inline std::string Get(CSettingsStore& s, const char* section, const char* key, std::uint32_t cap = 256) {
  std::vector<char> buf(cap + 1, 'X');
  s.GetString(section, key, buf.data(), cap);
  return buf.data();
}
