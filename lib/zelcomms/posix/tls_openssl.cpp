// The TLS engine on Linux: OpenSSL, reading and writing the connection
// stream through a BIO of its own.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <string>

#include "../internal.h"

namespace zelcomms {

namespace {

// Trust, the same for the game connection as for the module's web requests:
// the system store, whose file and folder SSL_CERT_FILE and SSL_CERT_DIR
// replace (OpenSSL's convention, which curl follows too), plus the file
// named by RELAYCOMMS_CA_FILE. A named file that cannot be read, or holds
// no certificate, gives no context at all, so every connection fails rather
// than trusting less (or, through a fallback, more) than was asked. The
// context is rebuilt when a setting changes, so a process that points one
// elsewhere gets the new trust on its next connection.
std::mutex g_contextMutex;
SSL_CTX* g_context = nullptr;
std::string g_contextSettings;

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

SSL* NewSsl() {
  std::lock_guard<std::mutex> lock(g_contextMutex);
  std::string caFile = Setting(kCaFileVariable);
  std::string certFile = Setting("SSL_CERT_FILE");
  std::string settings = caFile + '\n' + certFile + '\n' + Setting("SSL_CERT_DIR");
  if (!g_context || settings != g_contextSettings) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The defaults skip a file that is missing; a file that was named must
    // be there, as it must for the web path.
    bool ok = SSL_CTX_set_default_verify_paths(ctx) == 1;
    if (ok && !certFile.empty()) ok = SSL_CTX_load_verify_locations(ctx, certFile.c_str(), nullptr) == 1;
    if (ok && !caFile.empty()) ok = SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) == 1;
    ERR_clear_error();
    if (!ok) {
      SSL_CTX_free(ctx);
      return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    if (g_context) SSL_CTX_free(g_context);  // live connections keep their own reference
    g_context = ctx;
    g_contextSettings = settings;
  }
  return SSL_new(g_context);
}

// The BIO under OpenSSL reads and writes the connection stream.
int BioWrite(BIO* bio, const char* data, size_t length, size_t* written) {
  auto* conn = static_cast<ConnStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::uint32_t count = static_cast<std::uint32_t>(length);
  if (length > 0xFFFFFFFFu || conn->Write(data, count, &count) != 0) return 0;
  *written = count;
  return 1;
}

int BioRead(BIO* bio, char* data, size_t length, size_t* read) {
  auto* conn = static_cast<ConnStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::size_t n = 0;
  int r = conn->ReadRaw(data, length, &n);
  if (r == 1) {
    *read = n;
    return 1;
  }
  if (r == -1) BIO_set_retry_read(bio);
  return 0;
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* StreamBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "netstream");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class OpenSslSession final : public TlsSession {
 public:
  explicit OpenSslSession(SSL* ssl) : ssl_(ssl) {}
  ~OpenSslSession() override { SSL_free(ssl_); }

  Step Handshake(std::string* failText) override {
    Step step = Step::Wait;
    int r = SSL_do_handshake(ssl_);
    if (r != 1) {
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        step = Step::Failed;
        *failText = FailureText(e);
      }
    } else {
      step = Step::Done;
    }
    ERR_clear_error();
    return step;
  }

  bool Finished() const override { return SSL_is_init_finished(ssl_); }

  ReadResult Read(void* buffer, std::size_t capacity, std::size_t* count) override {
    int r = SSL_read_ex(ssl_, buffer, capacity, count);
    if (r == 1) return ReadResult::Data;
    int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return ReadResult::Wait;
    return e == SSL_ERROR_ZERO_RETURN ? ReadResult::Closed : ReadResult::Fatal;
  }

  bool Write(const void* data, std::size_t length) override {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, data, length, &written) != 1 || written != length) {
      ERR_clear_error();
      return false;
    }
    return true;
  }

  std::size_t Pending() override { return static_cast<std::size_t>(SSL_pending(ssl_)); }

  void Shutdown() override {
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

 private:
  // Why the handshake failed, from the verification result or OpenSSL's
  // error queue, before the queue is cleared.
  std::string FailureText(int sslError) {
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK)
      return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    if (unsigned long e = ERR_peek_last_error()) {
      char text[256];
      ERR_error_string_n(e, text, sizeof text);
      return std::string("TLS handshake failed: ") + text;
    }
    return sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN
               ? "the server closed the connection during the TLS handshake"
               : "TLS handshake failed";
  }

  SSL* ssl_;
};

}  // namespace

std::unique_ptr<TlsSession> NewTlsSession(ConnStream* conn, const std::string& host) {
  OPENSSL_init_ssl(0, nullptr);
  SSL* ssl = NewSsl();
  if (!ssl) return nullptr;
  BIO* bio = BIO_new(StreamBioMethod());
  if (!bio) {
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, conn);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok;
  if (IsIpLiteral(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    ok = SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  }
  if (!ok) {
    SSL_free(ssl);
    return nullptr;
  }
  return std::make_unique<OpenSslSession>(ssl);
}

}  // namespace zelcomms
