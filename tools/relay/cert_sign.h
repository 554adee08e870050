// Signing the throwaway certificates of relay serve.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace relay {

// Signs CERT with the EC KEY (SHA-256) so that both halves of the ECDSA
// signature, r and s, are as wide as the key. About one signature in 128 has
// a half with a leading zero byte, which DER writes a byte shorter; Wine's
// certificate chain check hands the halves on at that width and then
// rejects the signature, so such a certificate fails verification there
// (and only there). A certificate every client must accept is signed again
// until both halves are full. False when signing fails.
bool SignFullWidth(X509* cert, EVP_PKEY* key);

}  // namespace relay
