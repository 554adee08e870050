// The TLS stream: OpenSSL over a connection stream, stepped by its owner.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"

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

}  // namespace

SslStream::~SslStream() {
  if (ssl_) SSL_free(ssl_);
  if (conn_) conn_->Release();
}

std::uint32_t SslStream::QueryInterface(const relaycomms::Guid& iid, void** out) {
  if (!out) return kStreamInvalidArg;
  if (iid == kIID_IUnknownBase || iid == kIID_INetStream) {
    *out = static_cast<INetStream*>(this);
  } else if (iid == kIID_ISslStreamControl) {
    *out = static_cast<ISslStreamControl*>(this);
  } else if (iid == kIID_ISslStreamPending) {
    *out = static_cast<ISslStreamPending*>(this);
  } else if (iid == kIID_ISslStreamFailure) {
    *out = static_cast<ISslStreamFailure*>(this);
  } else if (iid == kIID_IStreamReadRequest) {
    *out = static_cast<IStreamReadRequest*>(this);
  } else {
    return kStreamNoInterface;
  }
  AddRef();
  return 0;
}

std::uint32_t SslStream::AddRef() {
  std::uint64_t add = Transient() ? kTransient + 1 : 1;
  return static_cast<std::uint32_t>(refs_.fetch_add(add) + add);
}

std::uint32_t SslStream::Release() {
  if (Transient() && (refs_.load() >> 32) != 0) {
    std::uint64_t old = refs_.fetch_sub(kTransient + 1);
    return static_cast<std::uint32_t>(old - 1);  // never the last: an owner ends it
  }
  std::uint64_t old = refs_.fetch_sub(1);
  std::uint32_t left = static_cast<std::uint32_t>(old) - 1;
  std::uint32_t transient = static_cast<std::uint32_t>(old >> 32);
  if (left > transient) return left;
  // A notification still running may query this stream while the release
  // below waits for it; its AddRef and Release pairs must not end it twice.
  if (dying_.exchange(true)) return left;
  // The connection's notifications drive this stream through its owner:
  // none may be running on it while it goes.
  if (conn_) conn_->StopNotifications();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ssl_ && !failed_ && !fatal_ && SSL_is_init_finished(ssl_)) {
      SSL_shutdown(ssl_);  // close_notify; the peer need not answer
      ERR_clear_error();
    }
  }
  delete this;
  return 0;
}

std::uint32_t SslStream::Open(std::uintptr_t argument) {
  auto* given = reinterpret_cast<INetStream*>(argument);
  if (!given) return kStreamInvalidArg;
  // Only a connection stream of this library can carry the TLS stream.
  auto* conn = dynamic_cast<ConnStream*>(given);
  if (!conn) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_) return kStreamFailed;
  conn->AddRef();
  conn_ = conn;
  return 0;
}

std::uint32_t SslStream::Connect() { return kStreamNotImplemented; }
std::uint32_t SslStream::Reserved() { return kStreamNotImplemented; }

bool SslStream::StartLocked() {
  if (started_) return ssl_ != nullptr;
  started_ = true;
  if (!conn_) return false;
  std::string host = conn_->Host();
  if (host.empty()) return false;
  ssl_ = NewSsl();
  if (!ssl_) return false;
  BIO* bio = BIO_new(StreamBioMethod());
  if (!bio) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
  BIO_set_data(bio, conn_);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_connect_state(ssl_);
  SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok;
  if (IsIpLiteral(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
  } else {
    ok = SSL_set1_host(ssl_, host.c_str()) == 1 &&
         SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
  }
  if (!ok) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  return ok;
}

std::uint32_t SslStream::IsHandshaking() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!conn_) return 0;
  if (failed_) return 1;
  // After a fatal error OpenSSL no longer counts the handshake finished; the
  // stream has ended, and no handshake is under way.
  if (fatal_) return 0;
  return (!ssl_ || !SSL_is_init_finished(ssl_)) ? 1 : 0;
}

void SslStream::NoteFailureLocked(int sslError) {
  const long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    failText_ = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    return;
  }
  if (unsigned long e = ERR_peek_last_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    failText_ = std::string("TLS handshake failed: ") + text;
    return;
  }
  failText_ = sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN
                   ? "the server closed the connection during the TLS handshake"
                   : "TLS handshake failed";
}

std::uint32_t SslStream::GetFailureText(char* buffer, std::uint32_t capacity) {
  if (!buffer || capacity == 0) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = std::min<std::size_t>(failText_.size(), capacity - 1);
  std::memcpy(buffer, failText_.data(), n);
  buffer[n] = 0;
  return 0;
}

std::uint32_t SslStream::HandshakeStep() {
  bool abort = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return kStreamFailed;
    if (!StartLocked()) {
      failed_ = true;
      abort = true;
      failText_ = "the TLS connection could not be set up";
    } else if (!SSL_is_init_finished(ssl_)) {
      int r = SSL_do_handshake(ssl_);
      if (r != 1) {
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          failed_ = true;
          abort = true;
          NoteFailureLocked(e);
        }
      }
      ERR_clear_error();
    }
  }
  if (!abort) return 0;
  // A failed handshake is final: the transport goes without a close report,
  // so the owner hears of the failure exactly once.
  if (conn_) conn_->Abort();
  return kStreamFailed;
}

std::uint32_t SslStream::GetPending(std::uint32_t* count) {
  if (!count) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(mutex_);
  *count = (ssl_ && !failed_) ? static_cast<std::uint32_t>(SSL_pending(ssl_)) : 0;
  return 0;
}

std::uint32_t SslStream::RequestRead() {
  if (conn_) conn_->RequestRead();
  return 0;
}

std::uint32_t SslStream::Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) {
  if (!count || (!buffer && capacity)) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ssl_ || failed_ || !SSL_is_init_finished(ssl_)) return kStreamFailed;
  std::size_t got = 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (got < capacity) {
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_, out + got, capacity - got, &n);
    if (r == 1) {
      got += n;
      continue;
    }
    int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
    // The peer's close_notify, a fatal alert, bytes that are not TLS, or the
    // transport ending without close_notify: no more data can come, and the
    // connection is reported closed once the bytes read so far are taken
    // (the caller gets them first).
    if (e != SSL_ERROR_ZERO_RETURN) fatal_ = true;
    if (conn_) conn_->EndFromAbove(e == SSL_ERROR_ZERO_RETURN ? 0 : kNetErrorAborted);
    if (got == 0 && e != SSL_ERROR_ZERO_RETURN) return kStreamFailed;
    break;
  }
  *count = static_cast<std::uint32_t>(got);
  return 0;
}

std::uint32_t SslStream::Write(const void* data, std::uint32_t length, std::uint32_t* count) {
  if (!count || (!data && length)) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ssl_ || failed_ || !SSL_is_init_finished(ssl_)) return kStreamFailed;
  if (length == 0) {
    *count = 0;
    return 0;
  }
  // Refuse up front what the connection could not queue whole: a record cut
  // short would break the TLS stream for good.
  if (!conn_->CanQueue(std::uint64_t{length} + length / 8 + 4096)) return kStreamFailed;
  std::size_t written = 0;
  if (SSL_write_ex(ssl_, data, length, &written) != 1 || written != length) {
    ERR_clear_error();
    return kStreamFailed;
  }
  *count = length;
  return 0;
}

}  // namespace zelcomms

// ------------------------------------------------------------------ export

RC_EXPORT std::uint32_t CreateStream(INetStream** out, INetStreamNotify* sink,
                                     const char* address, std::uint32_t flags) {
  using namespace zelcomms;
  if (!out) return kStreamInvalidArg;
  if (flags == kStreamConnection) {
    if (!sink) return kStreamInvalidArg;
    auto conn = std::make_shared<ConnStream>(sink);
    conn->Pin(conn);
    if (address && conn->Open(reinterpret_cast<std::uintptr_t>(address)) != 0) {
      conn->Release();
      return kStreamInvalidArg;
    }
    *out = conn.get();
    return 0;
  }
  if (flags == kStreamSslClientVerified) {
    if (sink || address) return kStreamInvalidArg;
    OPENSSL_init_ssl(0, nullptr);
    *out = static_cast<INetStream*>(new SslStream());
    return 0;
  }
  return kStreamInvalidArg;
}
