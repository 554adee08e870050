// SHA-256 of package cabinets. The hashing itself comes from the system's
// crypto library (OpenSSL on Linux, BCrypt on Windows); reading files and the
// hex form are shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
 public:
  static constexpr std::size_t kSize = 32;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False once the library has failed; later calls change nothing.
  bool Update(const void* data, std::size_t size);
  // Writes the digest; false when any step failed. The object is spent.
  bool Final(std::uint8_t (&digest)[kSize]);

 private:
  struct State;
  State* state_;
};

// Lowercase hex of the data's digest, or "" when the library failed.
std::string Sha256Hex(const void* data, std::size_t size);
// Lowercase hex of the file's digest, or "" when it cannot be read.
std::string FileSha256Hex(const char* path);
