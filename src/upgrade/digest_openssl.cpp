/*
 * Implements the SHA-256 class on an OpenSSL context; once a step fails, ok stays false and later
 * calls skip the hashing.
 */
#ifndef _WIN32

#include <openssl/evp.h>

#include "upgrade/digest.h"

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
};

Sha256::Sha256() : state_(new State) {
  state_->ctx = EVP_MD_CTX_new();
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->ctx);
  delete state_;
}

bool Sha256::Update(const void* data, std::size_t size) {
  // Empty input never reaches the library, so its pointer may be null.
  if (state_->ok && size) state_->ok = EVP_DigestUpdate(state_->ctx, data, size) == 1;
  return state_->ok;
}

bool Sha256::Final(std::uint8_t (&digest)[kSize]) {
  unsigned int length = 0;
  bool ok = state_->ok && EVP_DigestFinal_ex(state_->ctx, digest, &length) == 1 && length == kSize;
  // Cleared even on success, so a further Update or Final returns false.
  state_->ok = false;
  return ok;
}

#endif
