// Certificate trust for HTTPS: the system's roots, and on top of them the
// certificates of the PEM file named by RELAYCOMMS_CA_FILE, as for the
// stream library's game connection.
//
// WinInet knows only the system's roots, and a root added to the system
// store is not seen by a process already running (on Wine at least). So
// when a CA file is named, WinInet is told to let an unknown root pass
// (SECURITY_FLAG_IGNORE_UNKNOWN_CA, and no revocation list is asked for;
// it still checks the host name, the dates and the signatures). Whether or
// not a file is named, the chain the server presented is judged here once
// the answer's header has arrived, before any of it is handed over: it must
// end in a system root or in one of the file's certificates, and name the
// host. Checking every time matters because WinInet keeps connections for
// reuse: a later request without the file may be sent on a connection that
// was let through with it. A named file that cannot be read fails every
// HTTPS request.
#ifdef _WIN32

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/environment.h"
#include "platform/win32/internet_objects.h"
#include "platform/win32/internet_win32.h"

#include <wincrypt.h>

namespace internet_win32 {

namespace {

// Read at every request: a host may name the file after loading the module.
std::string CaFile() { return EnvironmentSetting("RELAYCOMMS_CA_FILE"); }

struct Store {
  HCERTSTORE handle = nullptr;
  ~Store() {
    if (handle) CertCloseStore(handle, 0);
  }
};

// The file's certificates in a memory store; false when it holds none.
bool LoadPem(const char* path, Store& store) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::string text;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  std::fclose(f);
  store.handle = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store.handle) return false;
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    std::size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    end += sizeof kEnd - 1;
    std::string block = text.substr(at, end - at);
    at = end;
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
      continue;
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
      continue;
    if (CertAddEncodedCertificateToStore(store.handle, X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), size,
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      ++added;
  }
  return added > 0;
}

std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
  return text;
}

}  // namespace

DWORD PrepareTrust(HINTERNET request, std::string* text) {
  const std::string file = CaFile();
  if (file.empty()) return 0;
  Store probe;
  if (!LoadPem(file.c_str(), probe)) {
    *text = std::string("RELAYCOMMS_CA_FILE=") + file + ": cannot read a CA certificate from it";
    OutputDebugStringA((*text + "\n").c_str());
    return kSecureFailure;
  }
  DWORD flags = 0;
  DWORD size = sizeof flags;
  InternetQueryOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, &size);
  // A private authority publishes no revocation list; the Linux build does
  // not look for one either.
  flags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_REVOCATION;
  if (!InternetSetOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) {
    *text = "cannot set the request's security flags";
    return kSecureFailure;
  }
  return 0;
}

DWORD VerifyServer(HINTERNET request, const std::string& host, std::string* text) {
  Store authorities;
  const std::string file = CaFile();
  if (!file.empty() && !LoadPem(file.c_str(), authorities)) {
    *text = std::string("RELAYCOMMS_CA_FILE=") + file + ": cannot read a CA certificate from it";
    return kSecureFailure;
  }
  PCCERT_CHAIN_CONTEXT presented = nullptr;
  DWORD size = sizeof presented;
  if (!InternetQueryOptionA(request, INTERNET_OPTION_SERVER_CERT_CHAIN_CONTEXT, &presented, &size) ||
      !presented || presented->cChain == 0 || presented->rgpChain[0]->cElement == 0) {
    if (presented) CertFreeCertificateChain(presented);
    *text = "the server's certificate chain is not available";
    return kSecureFailure;
  }
  PCCERT_CONTEXT leaf = presented->rgpChain[0]->rgpElement[0]->pCertContext;

  // The chain again, this time with the file's certificates and whatever the
  // server sent beside its own in reach.
  Store both;
  both.handle = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (both.handle) {
    if (authorities.handle) CertAddStoreToCollection(both.handle, authorities.handle, 0, 0);
    if (leaf->hCertStore) CertAddStoreToCollection(both.handle, leaf->hCertStore, 0, 0);
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  LPSTR usage = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  BOOL built = CertGetCertificateChain(nullptr, leaf, nullptr, both.handle, &para, 0, nullptr, &chain);
  CertFreeCertificateChain(presented);
  if (!built || !chain || chain->cChain == 0) {
    if (chain) CertFreeCertificateChain(chain);
    *text = "cannot build the server's certificate chain";
    return kSecureFailure;
  }
  const DWORD ignorable = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  DWORD problems = chain->TrustStatus.dwErrorStatus & ~ignorable;
  bool extraRoot = false;
  if (problems == CERT_TRUST_IS_UNTRUSTED_ROOT && authorities.handle) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT known =
        CertFindCertificateInStore(authorities.handle, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
    if (known) {
      CertFreeCertificateContext(known);
      extraRoot = true;
      problems = 0;
    }
  }
  if (problems) {
    CertFreeCertificateChain(chain);
    *text = "server certificate chain not trusted (status " + Hex(problems) + ")";
    return kSecureFailure;
  }
  std::wstring name = Wide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = extraRoot ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  BOOL checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
  CertFreeCertificateChain(chain);
  if (!checked || status.dwError != 0) {
    *text = "server certificate does not fit " + host + " (" + Hex(checked ? status.dwError : GetLastError()) +
            ")";
    return kSecureFailure;
  }
  return 0;
}

}  // namespace internet_win32

#endif
