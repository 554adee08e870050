// Certificate trust: the system's authorities (libcurl's default store) and,
// on top of them, those of the PEM file named by RELAYCOMMS_CA_FILE.
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

#include "platform/internet_internal.h"

namespace internet_detail {

namespace {

CURLcode AddExtraAuthorities(CURL* /*easy*/, void* sslContext, void* /*data*/) {
  const char* file = std::getenv("RELAYCOMMS_CA_FILE");
  if (!file || !*file) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (!store || X509_STORE_load_file(store, file) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

void ConfigureTrust(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddExtraAuthorities);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, nullptr);
}

}  // namespace internet_detail

// OpenSSL would free this state itself when the thread ends, but threads
// here are detached: that can happen after the process has begun its exit
// and OpenSSL's own exit-time cleanup is running, which is a race (and, if
// the process wins, a leak). Freeing it while the thread is still counted
// as running leaves nothing for the thread's end to do.
void InternetEndThread() { OPENSSL_thread_stop(); }
