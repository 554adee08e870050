#ifdef _WIN32

// windows.h first: bcrypt.h needs its types.
#include <windows.h>

#include <bcrypt.h>

#include "upgrade/digest.h"

// One provider for the process: opening it loads the algorithm's tables,
// far dearer than a hash object. Providers may be shared across threads.
namespace {

BCRYPT_ALG_HANDLE Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) h = nullptr;
    return h;
  }();
  return provider;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
};

Sha256::Sha256() : state_(new State) {
  BCRYPT_ALG_HANDLE provider = Provider();
  // With a null object buffer the system allocates the hash object itself
  // (Windows 7 and later).
  state_->ok = provider && BCryptCreateHash(provider, &state_->hash, nullptr, 0, nullptr, 0, 0) >= 0;
}

Sha256::~Sha256() {
  if (state_->hash) BCryptDestroyHash(state_->hash);
  delete state_;
}

bool Sha256::Update(const void* data, std::size_t size) {
  // BCrypt takes ULONG lengths: feed anything larger in pieces.
  const auto* p = static_cast<const unsigned char*>(data);
  while (state_->ok && size) {
    ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    state_->ok = BCryptHashData(state_->hash, const_cast<PUCHAR>(p), piece, 0) >= 0;
    p += piece;
    size -= piece;
  }
  return state_->ok;
}

bool Sha256::Final(std::uint8_t (&digest)[kSize]) {
  bool ok = state_->ok && BCryptFinishHash(state_->hash, digest, kSize, 0) >= 0;
  state_->ok = false;
  return ok;
}

#endif
