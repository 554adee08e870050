// Certificate trust, the same as the stream library's for the game
// connection: the system store, whose file and folder SSL_CERT_FILE and
// SSL_CERT_DIR replace (as for OpenSSL and the curl tool), and on top of it
// the certificates of the PEM file named by RELAYCOMMS_CA_FILE. A named file
// that cannot be read fails the request instead of quietly trusting less.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <string>

#include "platform/debug_output.h"
#include "platform/environment.h"
#include "platform/posix/internet_internal.h"

namespace internet_detail {

namespace {

CURLcode AddExtraAuthorities(CURL* /*easy*/, void* sslContext, void* /*data*/) {
  const std::string file = EnvironmentSetting("RELAYCOMMS_CA_FILE");
  if (file.empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  bool ok = store && X509_STORE_load_file(store, file.c_str()) == 1;
  ERR_clear_error();
  return ok ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Whether the file holds at least one certificate OpenSSL can load.
bool Loadable(const char* file) {
  X509_STORE* probe = X509_STORE_new();
  bool ok = probe && X509_STORE_load_file(probe, file) == 1;
  X509_STORE_free(probe);
  ERR_clear_error();
  return ok;
}

}  // namespace

void ConfigureTrust(CURL* easy) {
  // curl copies the texts it is given.
  const std::string file = EnvironmentSetting("SSL_CERT_FILE");
  if (!file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, file.c_str());
  const std::string dir = EnvironmentSetting("SSL_CERT_DIR");
  if (!dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, dir.c_str());
  const std::string extra = EnvironmentSetting("RELAYCOMMS_CA_FILE");
  if (!extra.empty()) {
    if (!Loadable(extra.c_str())) {
      // Named as the CA file to curl, an unreadable file makes curl's own
      // error text name it ("error setting certificate verify locations:
      // CAfile: ..."), so the failure says which file and why.
      curl_easy_setopt(easy, CURLOPT_CAINFO, extra.c_str());
      std::string line = std::string("RELAYCOMMS_CA_FILE=") + extra + ": cannot read a CA certificate from it\n";
      OutputDebugStringA(line.c_str());
    }
  }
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
