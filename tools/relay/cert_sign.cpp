#include "cert_sign.h"

#include <openssl/ec.h>

namespace relay {

namespace {

bool SignatureFullWidth(const X509* cert, int width) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  if (!signature) return false;
  const unsigned char* p = ASN1_STRING_get0_data(signature);
  ECDSA_SIG* halves = d2i_ECDSA_SIG(nullptr, &p, ASN1_STRING_length(signature));
  if (!halves) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(halves, &r, &s);
  const bool full = BN_num_bytes(r) == width && BN_num_bytes(s) == width;
  ECDSA_SIG_free(halves);
  return full;
}

}  // namespace

bool SignFullWidth(X509* cert, EVP_PKEY* key) {
  const int width = (EVP_PKEY_get_bits(key) + 7) / 8;
  // Each signature is short with a chance of 1 in 64 at most: 64 tries all
  // short do not happen.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (X509_sign(cert, key, EVP_sha256()) <= 0) return false;
    if (SignatureFullWidth(cert, width)) return true;
  }
  return false;
}

}  // namespace relay
