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
  if (m_ssl) SSL_free(m_ssl);
  if (m_conn) m_conn->Release();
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
  return static_cast<std::uint32_t>(m_refs.fetch_add(add) + add);
}

std::uint32_t SslStream::Release() {
  if (Transient() && (m_refs.load() >> 32) != 0) {
    std::uint64_t old = m_refs.fetch_sub(kTransient + 1);
    return static_cast<std::uint32_t>(old - 1);  // never the last: an owner ends it
  }
  std::uint64_t old = m_refs.fetch_sub(1);
  std::uint32_t left = static_cast<std::uint32_t>(old) - 1;
  std::uint32_t transient = static_cast<std::uint32_t>(old >> 32);
  if (left > transient) return left;
  // A notification still running may query this stream while the release
  // below waits for it; its AddRef and Release pairs must not end it twice.
  if (m_dying.exchange(true)) return left;
  // The connection's notifications drive this stream through its owner:
  // none may be running on it while it goes.
  if (m_conn) m_conn->StopNotifications();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ssl && !m_failed && !m_fatal && SSL_is_init_finished(m_ssl)) {
      SSL_shutdown(m_ssl);  // close_notify; the peer need not answer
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
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_conn) return kStreamFailed;
  conn->AddRef();
  m_conn = conn;
  return 0;
}

std::uint32_t SslStream::Connect() { return kStreamNotImplemented; }
std::uint32_t SslStream::Reserved() { return kStreamNotImplemented; }

bool SslStream::StartLocked() {
  if (m_started) return m_ssl != nullptr;
  m_started = true;
  if (!m_conn) return false;
  std::string host = m_conn->Host();
  if (host.empty()) return false;
  m_ssl = NewSsl();
  if (!m_ssl) return false;
  BIO* bio = BIO_new(StreamBioMethod());
  if (!bio) {
    SSL_free(m_ssl);
    m_ssl = nullptr;
    return false;
  }
  BIO_set_data(bio, m_conn);
  SSL_set_bio(m_ssl, bio, bio);
  SSL_set_connect_state(m_ssl);
  SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok;
  if (IsIpLiteral(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), host.c_str()) == 1;
  } else {
    ok = SSL_set1_host(m_ssl, host.c_str()) == 1 &&
         SSL_set_tlsext_host_name(m_ssl, host.c_str()) == 1;
  }
  if (!ok) {
    SSL_free(m_ssl);
    m_ssl = nullptr;
  }
  return ok;
}

std::uint32_t SslStream::IsHandshaking() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_conn) return 0;
  if (m_failed) return 1;
  // After a fatal error OpenSSL no longer counts the handshake finished; the
  // stream has ended, and no handshake is under way.
  if (m_fatal) return 0;
  return (!m_ssl || !SSL_is_init_finished(m_ssl)) ? 1 : 0;
}

void SslStream::NoteFailureLocked(int sslError) {
  const long verify = SSL_get_verify_result(m_ssl);
  if (verify != X509_V_OK) {
    m_failText = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    return;
  }
  if (unsigned long e = ERR_peek_last_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    m_failText = std::string("TLS handshake failed: ") + text;
    return;
  }
  m_failText = sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN
                   ? "the server closed the connection during the TLS handshake"
                   : "TLS handshake failed";
}

std::uint32_t SslStream::GetFailureText(char* buffer, std::uint32_t capacity) {
  if (!buffer || capacity == 0) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::size_t n = std::min<std::size_t>(m_failText.size(), capacity - 1);
  std::memcpy(buffer, m_failText.data(), n);
  buffer[n] = 0;
  return 0;
}

std::uint32_t SslStream::HandshakeStep() {
  bool abort = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failed) return kStreamFailed;
    if (!StartLocked()) {
      m_failed = true;
      abort = true;
      m_failText = "the TLS connection could not be set up";
    } else if (!SSL_is_init_finished(m_ssl)) {
      int r = SSL_do_handshake(m_ssl);
      if (r != 1) {
        int e = SSL_get_error(m_ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          m_failed = true;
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
  if (m_conn) m_conn->Abort();
  return kStreamFailed;
}

std::uint32_t SslStream::GetPending(std::uint32_t* count) {
  if (!count) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(m_mutex);
  *count = (m_ssl && !m_failed) ? static_cast<std::uint32_t>(SSL_pending(m_ssl)) : 0;
  return 0;
}

std::uint32_t SslStream::RequestRead() {
  if (m_conn) m_conn->RequestRead();
  return 0;
}

std::uint32_t SslStream::Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) {
  if (!count || (!buffer && capacity)) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_ssl || m_failed || !SSL_is_init_finished(m_ssl)) return kStreamFailed;
  std::size_t got = 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (got < capacity) {
    std::size_t n = 0;
    int r = SSL_read_ex(m_ssl, out + got, capacity - got, &n);
    if (r == 1) {
      got += n;
      continue;
    }
    int e = SSL_get_error(m_ssl, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
    // The peer's close_notify, a fatal alert, bytes that are not TLS, or the
    // transport ending without close_notify: no more data can come, and the
    // connection is reported closed once the bytes read so far are taken
    // (the caller gets them first).
    if (e != SSL_ERROR_ZERO_RETURN) m_fatal = true;
    if (m_conn) m_conn->EndFromAbove(e == SSL_ERROR_ZERO_RETURN ? 0 : kNetErrorAborted);
    if (got == 0 && e != SSL_ERROR_ZERO_RETURN) return kStreamFailed;
    break;
  }
  *count = static_cast<std::uint32_t>(got);
  return 0;
}

std::uint32_t SslStream::Write(const void* data, std::uint32_t length, std::uint32_t* count) {
  if (!count || (!data && length)) return kStreamInvalidArg;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_ssl || m_failed || !SSL_is_init_finished(m_ssl)) return kStreamFailed;
  if (length == 0) {
    *count = 0;
    return 0;
  }
  // Refuse up front what the connection could not queue whole: a record cut
  // short would break the TLS stream for good.
  if (!m_conn->CanQueue(std::uint64_t{length} + length / 8 + 4096)) return kStreamFailed;
  std::size_t written = 0;
  if (SSL_write_ex(m_ssl, data, length, &written) != 1 || written != length) {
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
