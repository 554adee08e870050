// Linux only: relay serve and its certificates are OpenSSL's, which has no MinGW build here.
#include "cert_sign.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

namespace {

bool HalvesAre32Bytes(const X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  const unsigned char* p = ASN1_STRING_get0_data(signature);
  ECDSA_SIG* halves = d2i_ECDSA_SIG(nullptr, &p, ASN1_STRING_length(signature));
  if (!halves) return false;
  const bool full = BN_num_bytes(ECDSA_SIG_get0_r(halves)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(halves)) == 32;
  ECDSA_SIG_free(halves);
  return full;
}

// A signature with a short half turns up about once in 128 signings, so a
// plain signing loop this long would all but surely show one.
TEST(CertSign, EverySignatureHasFullWidthHalvesAndVerifies) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  int shortOnes = 0, unverified = 0;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(relay::SignFullWidth(cert, key));
    shortOnes += !HalvesAre32Bytes(cert);
    unverified += X509_verify(cert, key) != 1;
  }
  EXPECT_EQ(shortOnes, 0);
  EXPECT_EQ(unverified, 0);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace
