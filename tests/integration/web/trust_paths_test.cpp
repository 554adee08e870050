// Linux only: the Linux HTTP client's trust paths (hashed CA folders, SSL_CERT_FILE, SSL_CERT_DIR).
// The game connection (the stream library) and the web path (the HTTP layer)
// trust the same certificates under the same settings: SSL_CERT_FILE and
// SSL_CERT_DIR in place of the system store, RELAYCOMMS_CA_FILE on top, and
// a named file that cannot be read fails the connection on both.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/StreamSocket.h"
#include "platform/debug_output.h"
#include "platform/internet.h"
#include "support/nginx_server.h"
#include "support/relay_server.h"

namespace {

namespace fs = std::filesystem;

// Checks that the game socket and the web calls reach the same verdict on a server's certificate
// when both run under the same environment settings. The fixture starts one server for each side
// and writes the PEM files and the hashed folder that the settings point to. Each case then clears
// the three variables, sets its own, and asks GameConnects and WebFetches in turn. The variables
// belong to the whole process, so a value left over from one case would decide the next.
// GameSocket hands the outcome of a connect to the polling test through two atomics.
class GameSocket : public SSLSocket {
 public:
  GameSocket() { created = Create(); }
  // Has to happen in this destructor: once the base destructor runs, OnConnect no longer reaches
  // this class and the atomics it writes are gone.
  ~GameSocket() override { ReleaseStreams(); }
  void OnConnect(std::uint32_t error) override {
    // Stored before done, so a reader that sees done set also sees the outcome.
    result = static_cast<int>(error);
    done = true;
  }
  void OnClose(std::uint32_t) override {}
  void OnReceive(std::uint32_t) override {}
  bool created = false;
  std::atomic<bool> done{false};
  // -1 means no outcome yet; 0 is the only value GameConnects takes as connected.
  std::atomic<int> result{-1};
};

// Whether a game connection to 127.0.0.1:port comes up.
bool GameConnects(int port) {
  GameSocket s;
  EXPECT_TRUE(s.created);
  s.Connect("127.0.0.1", port);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!s.done && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A refused certificate must still be reported through OnConnect: running out of time fails the
  // test even in cases that expect no trust.
  EXPECT_TRUE(s.done) << "no connect outcome within 60 s";
  return s.done && s.result == 0;
}

// Whether an HTTPS request to 127.0.0.1:port is answered with 200.
bool WebFetches(int port) {
  HINTERNET session = InternetOpenA("trust-test", kInternetOpenPreconfig, nullptr, nullptr, 0);
  // Each handle is opened only if the one before it was, so a failure falls through to the cleanup
  // with ok still false.
  HINTERNET connection = session ? InternetConnectA(session, "127.0.0.1", static_cast<std::uint16_t>(port),
                                                    nullptr, nullptr, kInternetServiceHttp, 0, 0)
                                 : nullptr;
  LPCSTR accept[] = {"*/*", nullptr};
  HINTERNET request = connection ? HttpOpenRequestA(connection, "GET", "/page.txt", nullptr, nullptr, accept,
                                                    kInternetFlagSecure | kInternetFlagNoUi, 0)
                                 : nullptr;
  bool ok = false;
  if (request && HttpSendRequestA(request, nullptr, 0, nullptr, 0)) {
    // len carries the size of the buffer into the query, and the number flag makes the status
    // arrive as a DWORD instead of text.
    DWORD status = 0, len = sizeof status;
    ok = HttpQueryInfoA(request, kHttpQueryStatusCode | kHttpQueryFlagNumber, &status, &len, nullptr) &&
         status == 200;
  }
  // Closed from the inside out: the request belongs to the connection, and the connection to the
  // session.
  if (request) InternetCloseHandle(request);
  if (connection) InternetCloseHandle(connection);
  if (session) InternetCloseHandle(session);
  return ok;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder in OpenSSL's hashed layout ("<subject hash>.0") holding the
// certificate(s) of the PEM file.
void HashedFolder(const std::string& pem, const std::string& folder) {
  fs::create_directories(folder);
  FILE* in = std::fopen(pem.c_str(), "r");
  ASSERT_NE(in, nullptr);
  // Each call reads the next certificate, and null at the end of the file ends the loop.
  while (X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr)) {
    char name[32];
    // Eight hex digits and the suffix, so a hash of 0x1a2b gives 00001a2b.0. The suffix stays 0,
    // so the certificates in one file need different subject hashes.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    FILE* out = std::fopen((folder + "/" + name).c_str(), "w");
    ASSERT_NE(out, nullptr);
    PEM_write_X509(out, cert);
    std::fclose(out);
    X509_free(cert);
  }
  std::fclose(in);
}

std::mutex g_debugMutex;
std::string g_debug;
void CaptureDebug(const char* text, void*) {
  // Debug text may come from another thread than the one that reads g_debug.
  std::lock_guard<std::mutex> lock(g_debugMutex);
  g_debug += text;
}

class TrustPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings inherited from the caller's environment must not reach the servers or the first
    // case.
    Clear();
    dir_ = fs::temp_directory_path() / ("rc-trust-" + std::to_string(getpid()));
    fs::create_directories(dir_ + "/root");
    std::ofstream(dir_ + "/root/page.txt") << "trusted\n";
    rc_test::NginxOptions options;
    options.root = dir_ + "/root";
    options.certNames = {"127.0.0.1"};
    web_ = std::make_unique<rc_test::NginxServer>(options);
    ASSERT_TRUE(game_.Start());
    unsetenv("RELAYCOMMS_CA_FILE");  // Start may have set it
    // One file that trusts both servers, as an operator would keep it.
    std::ofstream(dir_ + "/both.pem") << ReadAll(web_->CaFile()) << ReadAll(game_.CaFile());
    std::ofstream(dir_ + "/not-a-cert.pem") << "just text\n";
    HashedFolder(dir_ + "/both.pem", dir_ + "/hashed");
  }
  void TearDown() override {
    Clear();
    // The server goes before the folder, because its root lies inside it.
    web_.reset();
    fs::remove_all(dir_);
  }
  static void Clear() {
    for (const char* v : {"RELAYCOMMS_CA_FILE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) unsetenv(v);
  }
  std::string dir_;
  std::unique_ptr<rc_test::NginxServer> web_;
  rctest::RelayServer game_;
};

TEST_F(TrustPaths, GameAndWebAgreeOnEverySetting) {
  // The failing rows with a named bad file also name both.pem in the other variable, so what
  // refuses the connection is the bad file and not a lack of trust.
  struct Case {
    const char* what;
    std::string caFile, certFile, certDir;  // empty: unset
    bool trusted;
  } cases[] = {
      {"system store only", "", "", "", false},
      {"RELAYCOMMS_CA_FILE adds", dir_ + "/both.pem", "", "", true},
      {"SSL_CERT_FILE replaces the system file", "", dir_ + "/both.pem", "", true},
      {"SSL_CERT_DIR replaces the system folder", "", "", dir_ + "/hashed", true},
      {"an unreadable RELAYCOMMS_CA_FILE fails", dir_ + "/missing.pem", dir_ + "/both.pem", "", false},
      {"a RELAYCOMMS_CA_FILE without certificates fails", dir_ + "/not-a-cert.pem", dir_ + "/both.pem", "",
       false},
      {"an unreadable SSL_CERT_FILE fails", dir_ + "/both.pem", dir_ + "/missing.pem", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    if (!c.caFile.empty()) setenv("RELAYCOMMS_CA_FILE", c.caFile.c_str(), 1);
    if (!c.certFile.empty()) setenv("SSL_CERT_FILE", c.certFile.c_str(), 1);
    if (!c.certDir.empty()) setenv("SSL_CERT_DIR", c.certDir.c_str(), 1);
    EXPECT_EQ(GameConnects(game_.Port()), c.trusted);
    EXPECT_EQ(WebFetches(web_->HttpsPort()), c.trusted);
  }
}

TEST_F(TrustPaths, AnUnreadableCaFileIsNamedInTheDebuggerOutput) {
  RelayDebugOutputFn previous = SetDebugOutputCapture(&CaptureDebug, nullptr);
  setenv("RELAYCOMMS_CA_FILE", (dir_ + "/missing.pem").c_str(), 1);
  EXPECT_FALSE(WebFetches(web_->HttpsPort()));
  // Capturing ends before the text is checked, so this test's callback does not stay installed for
  // later ones.
  SetDebugOutputCapture(previous, nullptr);
  std::lock_guard<std::mutex> lock(g_debugMutex);
  EXPECT_NE(g_debug.find("RELAYCOMMS_CA_FILE=" + dir_ + "/missing.pem: cannot read a CA certificate from it"),
            std::string::npos)
      << g_debug;
}

}  // namespace
