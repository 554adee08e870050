// The TLS engine on Windows: SChannel through SSPI, over the connection
// stream. SChannel is told to leave the server's certificate alone; the
// session checks it itself once the handshake is through (Verify), so that
// the file named by RELAYCOMMS_CA_FILE can be trusted beside the system
// store without touching any store of the user's.
// Winsock 2 before windows.h, which would bring in the old winsock.h; the
// security headers after both.
#include <winsock2.h>

#include <windows.h>

#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../internal.h"

#ifndef SECURITY_FLAG_IGNORE_UNKNOWN_CA
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100
#endif

namespace zelcomms {

namespace {

constexpr std::size_t kRawChunk = 16 * 1024;
// The largest TLS record: 2^14 bytes of data plus what protection adds.
constexpr std::size_t kMaxRecord = 16384 + 2048 + 5;

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

// Received bytes not yet used by SChannel. Records are taken from the front
// one at a time, so the front moves instead of the rest being copied down
// after each record.
class ByteQueue {
 public:
  std::uint8_t* data() { return bytes_.data() + start_; }
  std::size_t size() const { return bytes_.size() - start_; }
  bool empty() const { return size() == 0; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[start_ + i]; }
  void clear() {
    bytes_.clear();
    start_ = 0;
  }
  // Keeps only the last n bytes (what SChannel reported as extra).
  void KeepLast(std::size_t n) {
    if (n == 0 || n > size()) return clear();
    start_ = bytes_.size() - n;
  }
  void Append(const std::uint8_t* p, std::size_t n) {
    if (start_ > 0 && start_ >= bytes_.size() / 2) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    bytes_.insert(bytes_.end(), p, p + n);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t start_ = 0;
};

std::string Hex(unsigned long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", code);
  return text;
}

// The setting as the process has it now: a host may set it with
// SetEnvironmentVariable, which the C runtime's copy would not show.
std::string Setting(const char* name) {
  char small[MAX_PATH];
  DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
  if (n == 0) return "";
  if (n < sizeof small) return std::string(small, n);
  std::string big(n, '\0');
  n = GetEnvironmentVariableA(name, &big[0], n);
  big.resize(n);
  return big;
}

std::wstring Wide(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
  out.resize(static_cast<std::size_t>(n) - 1);
  return out;
}

// An in-memory store of the CA certificates in the PEM file, or null when
// the file cannot be read or holds none: a file that was named must count,
// so the caller then refuses every connection rather than trusting less.
HCERTSTORE LoadCaFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!store) return nullptr;
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    end += sizeof kEnd - 1;
    const std::string block = pem.substr(at, end - at);
    at = end;
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr))
      continue;
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                         nullptr))
      ++added;
  }
  if (added == 0) {
    CertCloseStore(store, 0);
    return nullptr;
  }
  return store;
}

std::string VerifyText(DWORD error) {
  switch (error) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT): return "the certificate chain ends in an untrusted root";
    case static_cast<DWORD>(CERT_E_CHAINING): return "unable to get local issuer certificate";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return "the certificate does not name the host";
    case static_cast<DWORD>(CERT_E_EXPIRED): return "the certificate has expired or is not yet valid";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE): return "the certificate is not for server authentication";
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE): return "certificate signature failure";
    case static_cast<DWORD>(CRYPT_E_REVOKED): return "the certificate was revoked";
    default: return "error " + Hex(error);
  }
}

class SchannelSession final : public TlsSession {
 public:
  SchannelSession(ConnStream* conn, const std::string& host, HCERTSTORE extra)
      : conn_(conn), host_(host), extra_(extra) {
    SecInvalidateHandle(&cred_);
    SecInvalidateHandle(&ctx_);
  }

  ~SchannelSession() override {
    if (haveCtx_) DeleteSecurityContext(&ctx_);
    if (haveCred_) FreeCredentialsHandle(&cred_);
    if (extra_) CertCloseStore(extra_, 0);
  }

  Step Handshake(std::string* failText) override {
    if (!haveCred_) {
      SCHANNEL_CRED cred{};
      cred.dwVersion = SCHANNEL_CRED_VERSION;
      cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
      TimeStamp expiry;
      SECURITY_STATUS s = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A),
                                                    SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                                    &cred_, &expiry);
      if (s != SEC_E_OK) {
        *failText = "TLS handshake failed: no TLS credentials (" + Hex(s) + ")";
        return Step::Failed;
      }
      haveCred_ = true;
    }
    if (!haveCtx_) {
      // The client hello.
      SECURITY_STATUS s = Initiate(nullptr);
      if (s != SEC_I_CONTINUE_NEEDED) {
        *failText = "TLS handshake failed: " + Hex(s);
        return Step::Failed;
      }
      return Step::Wait;
    }
    const Fill fill = FillIn();
    for (;;) {
      if (in_.empty()) return EndOfInput(fill, failText);
      SecBuffer input[2];
      input[0] = SecBuffer{static_cast<unsigned long>(in_.size()), SECBUFFER_TOKEN, in_.data()};
      input[1] = SecBuffer{0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc inputDesc{SECBUFFER_VERSION, 2, input};
      SECURITY_STATUS s = Initiate(&inputDesc);
      if (s == SEC_E_INCOMPLETE_MESSAGE) return EndOfInput(fill, failText);
      if (s == SEC_I_INCOMPLETE_CREDENTIALS) {
        // The server asks for a client certificate: there is none to give,
        // and going on without one is the server's call.
        if (askedForCredentials_) {
          *failText = "TLS handshake failed: the server insists on a client certificate";
          return Step::Failed;
        }
        askedForCredentials_ = true;
        continue;
      }
      if (s != SEC_E_OK && s != SEC_I_CONTINUE_NEEDED) {
        *failText = "TLS handshake failed: " + Hex(s);
        return Step::Failed;
      }
      KeepExtra(input[1]);
      if (s == SEC_I_CONTINUE_NEEDED) continue;
      // The handshake is through; the server is not trusted yet.
      if (!Verify(failText)) return Step::Failed;
      if (QueryContextAttributesA(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) {
        *failText = "TLS handshake failed: no stream sizes";
        return Step::Failed;
      }
      finished_ = true;
      return Step::Done;
    }
  }

  bool Finished() const override { return finished_; }

  ReadResult Read(void* buffer, std::size_t capacity, std::size_t* count) override {
    *count = 0;
    for (;;) {
      if (plainOffset_ < plain_.size()) {
        const std::size_t n = std::min(capacity, plain_.size() - plainOffset_);
        std::memcpy(buffer, plain_.data() + plainOffset_, n);
        plainOffset_ += n;
        if (plainOffset_ == plain_.size()) {
          plain_.clear();
          plainOffset_ = 0;
        }
        *count = n;
        return ReadResult::Data;
      }
      if (ended_ != ReadResult::Data) return ended_;
      switch (DecryptOne()) {
        case Decrypt::Record: continue;
        case Decrypt::CloseNotify: ended_ = ReadResult::Closed; return ended_;
        case Decrypt::Broken: ended_ = ReadResult::Fatal; return ended_;
        case Decrypt::Incomplete: break;
      }
      switch (FillIn()) {
        case Fill::Got: continue;
        case Fill::Wait: return ReadResult::Wait;
        case Fill::End:
        case Fill::Error:
          // The transport ended without close_notify: the stream may have
          // been cut short.
          ended_ = ReadResult::Fatal;
          return ended_;
      }
    }
  }

  bool Write(const void* data, std::size_t length) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::vector<std::uint8_t> record;
    for (std::size_t offset = 0; offset < length;) {
      const std::size_t chunk = std::min<std::size_t>(length - offset, sizes_.cbMaximumMessage);
      record.assign(sizes_.cbHeader + chunk + sizes_.cbTrailer, 0);
      std::memcpy(record.data() + sizes_.cbHeader, p + offset, chunk);
      SecBuffer b[4];
      b[0] = SecBuffer{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
      b[1] = SecBuffer{static_cast<unsigned long>(chunk), SECBUFFER_DATA, record.data() + sizes_.cbHeader};
      b[2] = SecBuffer{sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + chunk};
      b[3] = SecBuffer{0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      if (EncryptMessage(&ctx_, 0, &desc, 0) != SEC_E_OK) return false;
      const std::uint32_t total = b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer;
      std::uint32_t taken = total;
      if (conn_->Write(record.data(), total, &taken) != 0) return false;
      offset += chunk;
    }
    return true;
  }

  std::size_t Pending() override {
    // What came with the last handshake message, or after a read that
    // filled its buffer, may still be whole records nobody decrypted: they
    // count as waiting, or the receiver would hear of them only when more
    // arrives.
    while (plainOffset_ == plain_.size() && ended_ == ReadResult::Data && finished_) {
      Decrypt d = DecryptOne();
      if (d == Decrypt::CloseNotify) ended_ = ReadResult::Closed;
      if (d == Decrypt::Broken) ended_ = ReadResult::Fatal;
      if (d != Decrypt::Record) break;
    }
    return plain_.size() - plainOffset_;
  }

  void Shutdown() override {
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc desc{SECBUFFER_VERSION, 1, &token};
    if (ApplyControlToken(&ctx_, &desc) != SEC_E_OK) return;
    Initiate(nullptr);  // sends the close_notify it makes
  }

 private:
  enum class Fill { Got, Wait, End, Error };
  enum class Decrypt { Record, Incomplete, CloseNotify, Broken };

  // One InitializeSecurityContext call; whatever it has for the server
  // (handshake records, an alert, close_notify) goes out at once.
  SECURITY_STATUS Initiate(SecBufferDesc* input) {
    SecBuffer output[2];
    output[0] = SecBuffer{0, SECBUFFER_TOKEN, nullptr};
    output[1] = SecBuffer{0, SECBUFFER_ALERT, nullptr};
    SecBufferDesc outputDesc{SECBUFFER_VERSION, 2, output};
    unsigned long attributes = 0;
    TimeStamp expiry;
    const std::wstring target = Wide(host_);
    SECURITY_STATUS s = InitializeSecurityContextW(&cred_, haveCtx_ ? &ctx_ : nullptr,
                                                   const_cast<wchar_t*>(target.c_str()), kContextFlags, 0, 0,
                                                   input, 0, &ctx_, &outputDesc, &attributes, &expiry);
    if (!haveCtx_ && (s == SEC_I_CONTINUE_NEEDED || s == SEC_E_OK)) haveCtx_ = true;
    for (SecBuffer& b : output) {
      if (!b.pvBuffer) continue;
      if (b.BufferType == SECBUFFER_TOKEN && b.cbBuffer > 0) {
        std::uint32_t taken = b.cbBuffer;
        conn_->Write(b.pvBuffer, b.cbBuffer, &taken);
      }
      FreeContextBuffer(b.pvBuffer);
    }
    return s;
  }

  Step EndOfInput(Fill fill, std::string* failText) {
    if (fill == Fill::End || fill == Fill::Error) {
      *failText = "the server closed the connection during the TLS handshake";
      return Step::Failed;
    }
    return Step::Wait;
  }

  // Bytes the last call did not use stay for the next one.
  void KeepExtra(const SecBuffer& extra) {
    if (extra.BufferType == SECBUFFER_EXTRA)
      in_.KeepLast(extra.cbBuffer);
    else
      in_.clear();
  }

  // Reads what the connection has; Got when anything came, else why not.
  Fill FillIn() {
    if (inEnd_ != Fill::Wait) return inEnd_;
    bool got = false;
    std::uint8_t chunk[kRawChunk];
    for (;;) {
      std::size_t n = 0;
      const int r = conn_->ReadRaw(chunk, sizeof chunk, &n);
      if (r == 1) {
        in_.Append(chunk, n);
        got = true;
        // Enough for several records: the rest stays with the connection,
        // which reads again while the receiver keeps taking.
        if (in_.size() >= 4 * kMaxRecord) return Fill::Got;
        continue;
      }
      if (r == 0) inEnd_ = Fill::End;
      if (r == -2) inEnd_ = Fill::Error;
      return got ? Fill::Got : (r == -1 ? Fill::Wait : inEnd_);
    }
  }

  // Checks the header before SChannel sees the record: bytes that are no
  // TLS record at all end the stream at once instead of being waited on as
  // the start of a long one.
  bool HeaderLooksLikeTls() const {
    if (in_.empty()) return true;
    if (in_[0] < 20 || in_[0] > 24) return false;
    if (in_.size() >= 2 && in_[1] != 3) return false;
    if (in_.size() >= 5 && ((std::size_t{in_[3]} << 8) | in_[4]) > kMaxRecord) return false;
    return true;
  }

  Decrypt DecryptOne() {
    if (in_.empty()) return Decrypt::Incomplete;
    if (!HeaderLooksLikeTls()) return Decrypt::Broken;
    const bool alertRecord = in_[0] == 21;
    SecBuffer b[4];
    b[0] = SecBuffer{static_cast<unsigned long>(in_.size()), SECBUFFER_DATA, in_.data()};
    b[1] = b[2] = b[3] = SecBuffer{0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    const SECURITY_STATUS s = DecryptMessage(&ctx_, &desc, 0, nullptr);
    if (s == SEC_E_INCOMPLETE_MESSAGE) return Decrypt::Incomplete;
    if (s == SEC_I_CONTEXT_EXPIRED) return Decrypt::CloseNotify;
    // A renegotiation the server asks for is not taken up: the stream ends
    // as after a fatal alert.
    if (s != SEC_E_OK) return Decrypt::Broken;
    const SecBuffer* extra = nullptr;
    std::size_t data = 0;
    for (const SecBuffer& x : b) {
      if (x.BufferType == SECBUFFER_DATA && x.cbBuffer > 0) {
        const auto* p = static_cast<const std::uint8_t*>(x.pvBuffer);
        plain_.insert(plain_.end(), p, p + x.cbBuffer);
        data += x.cbBuffer;
      }
      if (x.BufferType == SECBUFFER_EXTRA) extra = &x;
    }
    if (extra && extra->cbBuffer > 0) {
      // Decryption ran in place: the rest is the tail of in_.
      in_.KeepLast(extra->cbBuffer);
    } else {
      in_.clear();
    }
    // Windows reports close_notify as SEC_I_CONTEXT_EXPIRED; Wine reports it
    // as an alert record that decrypted to nothing. The only other warning
    // alerts of TLS 1.2 come with a cancel (followed by close_notify) or in
    // answer to a renegotiation this client never starts, so an empty alert
    // ends the stream as close_notify does.
    if (alertRecord && data == 0) return Decrypt::CloseNotify;
    return Decrypt::Record;
  }

  // The server's chain up to a root the system trusts, or one from the CA
  // file, and a certificate for this host, good for server authentication.
  bool Verify(std::string* failText) {
    PCCERT_CONTEXT cert = nullptr;
    if (QueryContextAttributesA(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert) {
      *failText = "certificate verify failed: the server sent no certificate";
      return false;
    }
    // The chain may use what the server sent and what the CA file holds.
    HCERTSTORE pool = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (pool) {
      CertAddStoreToCollection(pool, cert->hCertStore, 0, 0);
      if (extra_) CertAddStoreToCollection(pool, extra_, 0, 0);
    }
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    DWORD error = 0;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, pool ? pool : cert->hCertStore, &para, 0, nullptr,
                                 &chain)) {
      error = GetLastError();
    } else {
      // A root that only the CA file trusts: the system does not know it,
      // so that one complaint is set aside and every other check stands.
      const bool caFileRoot = RootFromCaFile(chain);
      error = ChainError(chain, caFileRoot);
      if (error == 0) error = Policy(chain, caFileRoot ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0);
      CertFreeCertificateChain(chain);
    }
    if (pool) CertCloseStore(pool, 0);
    CertFreeCertificateContext(cert);

    if (error == 0) return true;
    *failText = "certificate verify failed: " + VerifyText(error);
    return false;
  }

  // The chain's own verdict, checked here as well as by the SSL policy:
  // some implementations of the policy let a chain that ends short of any
  // root pass.
  static DWORD ChainError(PCCERT_CHAIN_CONTEXT chain, bool caFileRoot) {
    DWORD status = chain->TrustStatus.dwErrorStatus;
    if (caFileRoot) status &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    // Revocation is not asked for, so its outcome is not held against it.
    status &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (status == 0) return 0;
    if (status & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CRYPT_E_REVOKED);
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
    if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return static_cast<DWORD>(CERT_E_WRONG_USAGE);
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
    return static_cast<DWORD>(CERT_E_CHAINING);  // partial chain, cycle, bad constraints
  }

  DWORD Policy(PCCERT_CHAIN_CONTEXT chain, DWORD ignore) {
    std::wstring name = Wide(host_);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = ignore;
    ssl.pwszServerName = &name[0];
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) return GetLastError();
    return status.dwError;
  }

  bool RootFromCaFile(PCCERT_CHAIN_CONTEXT chain) const {
    if (!extra_ || chain->cChain == 0) return false;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    if (simple->cElement == 0) return false;
    const CERT_CHAIN_ELEMENT* top = simple->rgpElement[simple->cElement - 1];
    // Only a chain that ends in a self-signed certificate ends in a root.
    if (!(top->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED)) return false;
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(extra_, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, top->pCertContext, nullptr);
    if (!found) return false;
    CertFreeCertificateContext(found);
    return true;
  }

  ConnStream* conn_;
  std::string host_;
  HCERTSTORE extra_;  // the CA file's certificates, or null
  CredHandle cred_;
  CtxtHandle ctx_;
  bool haveCred_ = false;
  bool haveCtx_ = false;
  bool finished_ = false;
  bool askedForCredentials_ = false;
  SecPkgContext_StreamSizes sizes_{};
  ByteQueue in_;
  Fill inEnd_ = Fill::Wait;  // End or Error once the transport has ended
  std::vector<std::uint8_t> plain_;
  std::size_t plainOffset_ = 0;
  ReadResult ended_ = ReadResult::Data;  // Closed or Fatal once the stream has ended
};

}  // namespace

std::unique_ptr<TlsSession> NewTlsSession(ConnStream* conn, const std::string& host) {
  HCERTSTORE extra = nullptr;
  const std::string caFile = Setting(kCaFileVariable);
  if (!caFile.empty()) {
    extra = LoadCaFile(caFile);
    if (!extra) return nullptr;
  }
  return std::make_unique<SchannelSession>(conn, host, extra);
}

}  // namespace zelcomms
