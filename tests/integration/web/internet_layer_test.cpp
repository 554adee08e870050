// The HTTP client layer against a real nginx and the fault server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/internet.h"
#include "support/fault_http_server.h"
#include "support/nginx_server.h"

namespace {

using rc_test::FaultHttpServer;
using rc_test::NginxServer;
namespace fs = std::filesystem;

// Builds a body whose every byte can be checked by position. Letters step by 7 modulo 26, and
// i/251 shifts the run by one more letter every 251 bytes, so the text repeats only after 251 * 26
// = 6526 bytes. It starts "ahov"; index 250 gives 'i', and 251 gives 'q' instead of 'p'. A lost or
// doubled 2048-byte read moves the letters by 18 or 19 places, so a comparison catches it.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Result of one Fetch. The defaults matter: when sent is false, status stays 0 and readOk stays
// false because no response was read, and only sendError explains the failure. When sent is true,
// body holds whatever arrived, even if readOk is false.
struct Outcome {
  bool sent = false;
  DWORD sendError = 0;
  DWORD status = 0;
  std::string location;
  std::string body;
  bool readOk = false;
  DWORD readError = 0;
};

// Owns the three handles and closes them child first. Null members are skipped, so a half-finished
// Open cleans up correctly. Pass it by reference, since a copy would close the same handles twice.
struct Handles {
  HINTERNET session = nullptr, connection = nullptr, request = nullptr;
  ~Handles() {
    if (request) InternetCloseHandle(request);
    if (connection) InternetCloseHandle(connection);
    if (session) InternetCloseHandle(session);
  }
};

// Opens session, connection and request for url; false if any step failed.
bool Open(Handles& h, const std::string& url, const char* verb = "GET", DWORD access = kInternetOpenPreconfig) {
  // InternetCrackUrlA copies each part into a caller's buffer when given a pointer and its size,
  // so the parts come back zero-terminated. A part too long for its buffer makes the call, and so
  // Open, fail.
  char host[256], path[1024], extra[1024];
  URL_COMPONENTSA uc{};
  uc.dwStructSize = sizeof uc;
  uc.lpszHostName = host;
  uc.dwHostNameLength = sizeof host;
  uc.lpszUrlPath = path;
  uc.dwUrlPathLength = sizeof path;
  uc.lpszExtraInfo = extra;
  uc.dwExtraInfoLength = sizeof extra;
  if (!InternetCrackUrlA(url.c_str(), 0, 0, &uc)) return false;
  // The query is cracked apart from the path and must be put back: "/page?x=1" arrives as "/page"
  // and "?x=1".
  std::string object = std::string(path) + extra;
  // Each handle is stored in h as soon as it exists, so an early return leaves it for the
  // destructor of Handles to close.
  h.session = InternetOpenA("layer-test", access, nullptr, nullptr, 0);
  if (!h.session) return false;
  h.connection = InternetConnectA(h.session, host, uc.nPort, nullptr, nullptr, kInternetServiceHttp, 0, 0);
  if (!h.connection) return false;
  // The accept list has no count; the null entry ends it.
  LPCSTR accept[] = {"*/*", nullptr};
  DWORD flags = kInternetFlagNoCacheWrite | kInternetFlagKeepConnection | kInternetFlagNoUi |
                kInternetFlagPragmaNoCache | (uc.nScheme == kSchemeHttps ? kInternetFlagSecure : 0);
  h.request = HttpOpenRequestA(h.connection, verb, object.c_str(), nullptr, nullptr, accept, flags, 0);
  return h.request != nullptr;
}

// Runs a whole exchange and closes its handles on return. Error codes are copied into the outcome
// before h is destroyed, because closing handles may change the last error. A failure in Open is
// reported through sendError as well, with sent left false.
Outcome Fetch(const std::string& url, const char* headers = nullptr, const char* verb = "GET",
              const std::string& body = "") {
  Outcome o;
  Handles h;
  if (!Open(h, url, verb)) {
    o.sendError = InternetGetLastError();
    return o;
  }
  // INFINITE is the DWORD form of -1 and tells the call to measure the zero-terminated header text
  // itself.
  o.sent =
      HttpSendRequestA(h.request, headers, headers ? INFINITE : 0, body.data(), static_cast<DWORD>(body.size()));
  if (!o.sent) {
    o.sendError = InternetGetLastError();
    return o;
  }
  DWORD len = sizeof o.status;
  EXPECT_TRUE(HttpQueryInfoA(h.request, kHttpQueryStatusCode | kHttpQueryFlagNumber, &o.status, &len, nullptr));
  char location[1024];
  len = sizeof location;
  // A response without a Location header is normal here and leaves location empty.
  if (HttpQueryInfoA(h.request, kHttpQueryLocation, location, &len, nullptr)) o.location = location;
  // The read loop has two ends: success with zero bytes is the end of the body, and a false return
  // is a failure. Bytes appended before a failure are kept.
  char buffer[2048];
  DWORD n = 0;
  while ((o.readOk = InternetReadFile(h.request, buffer, sizeof buffer, &n)) && n) o.body.append(buffer, n);
  if (!o.readOk) o.readError = InternetGetLastError();
  return o;
}

// Shares one nginx and one document root among its tests, built once before the first and removed
// after the last. Tests must therefore not alter the files or assume an empty access log.
class InternetLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory.
    root_ = new std::string((fs::temp_directory_path() / ("rc-layer-root-" + std::to_string(getpid()))).string());
    fs::create_directories(*root_);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx starts.
    std::ofstream(*root_ + "/big.bin", std::ios::binary) << Pattern(300000);
    rc_test::NginxOptions options;
    options.root = *root_;
    options.serverConfig =
        "    location = /moved { return 302 /big.bin; }\n"
        "    location = /echo { echo_read_request_body; echo \"$request_method [$http_content_type] $request_body\"; }\n";
    options.echoModule = true;
    nginx_ = new NginxServer(options);
  }
  static void TearDownTestSuite() {
    // The server goes first, as it serves files from the directory removed next.
    delete nginx_;
    fs::remove_all(*root_);
    delete root_;
  }
  static NginxServer* nginx_;
  static std::string* root_;
};
NginxServer* InternetLayer::nginx_ = nullptr;
std::string* InternetLayer::root_ = nullptr;

TEST_F(InternetLayer, PullsTheWholeBodyAndAnswersHeaderQueries) {
  Handles h;
  ASSERT_TRUE(Open(h, nginx_->HttpUrl("/big.bin")));
  ASSERT_TRUE(HttpSendRequestA(h.request, "Host: 127.0.0.1", INFINITE, nullptr, 0));
  DWORD length = 0, len = sizeof length;
  ASSERT_TRUE(HttpQueryInfoA(h.request, kHttpQueryContentLength | kHttpQueryFlagNumber, &length, &len, nullptr));
  EXPECT_EQ(length, 300000u);
  char raw[4096];
  len = sizeof raw;
  ASSERT_TRUE(HttpQueryInfoA(h.request, kHttpQueryRawHeadersCrlf, raw, &len, nullptr));
  // On success len excludes the terminating zero; on the short-buffer failure below it is the size
  // needed including it, hence the + 1.
  std::string headers(raw, len);
  EXPECT_EQ(headers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << headers;
  EXPECT_NE(headers.find("\r\nContent-Length: 300000\r\n"), std::string::npos);
  EXPECT_EQ(headers.substr(headers.size() - 4), "\r\n\r\n");
  char tiny[4];
  len = sizeof tiny;
  EXPECT_FALSE(HttpQueryInfoA(h.request, kHttpQueryRawHeadersCrlf, tiny, &len, nullptr));
  EXPECT_EQ(InternetGetLastError(), kErrorInsufficientBuffer);
  EXPECT_EQ(len, headers.size() + 1);
  // The call writes to len, so it must be set again before every query.
  len = sizeof raw;
  EXPECT_FALSE(HttpQueryInfoA(h.request, kHttpQueryLocation, raw, &len, nullptr));
  EXPECT_EQ(InternetGetLastError(), kHttpErrorHeaderNotFound);
  // Any header by name, case-insensitive; the index walks repeated headers.
  char custom[64] = "content-LENGTH";
  DWORD index = 0;
  len = sizeof custom;
  ASSERT_TRUE(HttpQueryInfoA(h.request, kHttpQueryCustom, custom, &len, &index));
  EXPECT_STREQ(custom, "300000");
  EXPECT_EQ(index, 1u);
  // The buffer carries the header name in and the value out. It now holds "300000", so the name
  // has to be written again. With index at 1, the query looks for a second Content-Length and
  // finds none.
  std::strcpy(custom, "Content-Length");
  len = sizeof custom;
  EXPECT_FALSE(HttpQueryInfoA(h.request, kHttpQueryCustom, custom, &len, &index));
  EXPECT_EQ(InternetGetLastError(), kHttpErrorHeaderNotFound);

  std::string body;
  char buffer[2048];
  DWORD n = 0;
  while (InternetReadFile(h.request, buffer, sizeof buffer, &n) && n) {
    ASSERT_LE(n, sizeof buffer);
    body.append(buffer, n);
  }
  EXPECT_EQ(n, 0u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 300000-byte strings.
  EXPECT_TRUE(body == Pattern(300000));
}

TEST_F(InternetLayer, SendsHeadersAndBodyAsGiven) {
  // The two headers are parted by a bare line feed, and Range has no space after its colon; both
  // must still reach the server as separate headers. The range asks for offsets 299990 to 299999,
  // the last ten bytes.
  Outcome range = Fetch(nginx_->HttpUrl("/big.bin"), "Host: 127.0.0.1\nRange:bytes=299990-");
  EXPECT_EQ(range.status, 206u);
  EXPECT_EQ(range.body, Pattern(300000).substr(299990));
  EXPECT_NE(nginx_->AccessLog().find("GET /big.bin 206 range=[bytes=299990-]"), std::string::npos);

  const std::string form = "name=relay&word=p%26q";
  // The block already ends in a blank line, which must not spill into the body. The 21-byte form
  // has to come back unchanged, with %26 still encoded; the final newline is added by the echo
  // directive.
  std::string headers = "Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(form.size()) + "\r\n\r\n";
  Outcome post = Fetch(nginx_->HttpUrl("/echo"), headers.c_str(), "POST", form);
  EXPECT_EQ(post.status, 200u);
  EXPECT_EQ(post.body, "POST [application/x-www-form-urlencoded] " + form + "\n");
}

TEST_F(InternetLayer, ErrorStatusesAndRedirectsAreHandedOverNotFollowed) {
  Outcome missing = Fetch(nginx_->HttpUrl("/nothing-here"));
  EXPECT_TRUE(missing.sent);
  EXPECT_EQ(missing.status, 404u);
  Outcome moved = Fetch(nginx_->HttpUrl("/moved"));
  EXPECT_EQ(moved.status, 302u);
  // The configuration names only a path, yet the header is expected as an absolute URL.
  EXPECT_EQ(moved.location, nginx_->HttpUrl("/big.bin"));
  // A followed redirect would have brought the 300000-byte file instead of the short redirect
  // page.
  EXPECT_LT(moved.body.size(), 1000u);
}

TEST_F(InternetLayer, HttpsTrustsTheSystemAndTheConfiguredCaOnly) {
  rctest::SetTestEnv("RELAYCOMMS_CA_FILE", nullptr);
  Outcome untrusted = Fetch(nginx_->HttpsUrl("/big.bin"));
  EXPECT_FALSE(untrusted.sent);
  // The handshake is part of sending, so a rejected certificate shows as a failed send and no
  // status is ever read.
  EXPECT_EQ(untrusted.sendError, kInternetErrorSecureFailure);

  // The variable is process-wide and changes between fetches, so this relies on each new session
  // seeing its current value. It is cleared at the end for the tests that follow.
  rctest::SetTestEnv("RELAYCOMMS_CA_FILE", nginx_->CaFile().c_str());
  Outcome trusted = Fetch(nginx_->HttpsUrl("/big.bin"));
  EXPECT_TRUE(trusted.sent);
  EXPECT_EQ(trusted.status, 200u);
  EXPECT_TRUE(trusted.body == Pattern(300000));

  // A certificate from a trusted CA for another name is refused.
  rc_test::NginxOptions other;
  other.root = *root_;
  other.certNames = {"other.test"};
  NginxServer elsewhere(other);
  // Configuring the second server's own CA leaves the host name as the only reason to refuse.
  rctest::SetTestEnv("RELAYCOMMS_CA_FILE", elsewhere.CaFile().c_str());
  Outcome wrongName = Fetch(elsewhere.HttpsUrl("/big.bin"));
  EXPECT_FALSE(wrongName.sent);
  EXPECT_EQ(wrongName.sendError, kInternetErrorSecureFailure);
  rctest::SetTestEnv("RELAYCOMMS_CA_FILE", nullptr);
}

TEST(InternetLayerFaults, CutBodyFailsTheRead) {
  FaultHttpServer server([](const FaultHttpServer::Request&, int) {
    FaultHttpServer::Reply r;
    r.body = Pattern(100000);
    r.cutAfter = 40000;
    return r;
  });
  Outcome o = Fetch(server.Url("/f"));
  EXPECT_TRUE(o.sent);
  EXPECT_FALSE(o.readOk);
  EXPECT_EQ(o.readError, kInternetErrorConnectionAborted);
  // The bytes that came before the cut are still delivered, so a caller must look at the read
  // result to tell a short body from a complete one.
  EXPECT_EQ(o.body, Pattern(100000).substr(0, 40000));
}

TEST(InternetLayerFaults, StalledBodyEndsAtTheReceiveTimeOut) {
  FaultHttpServer server([](const FaultHttpServer::Request&, int) {
    FaultHttpServer::Reply r;
    r.body = Pattern(100000);
    r.stallAfter = 5000;
    return r;
  });
  Handles h;
  ASSERT_TRUE(Open(h, server.Url("/f")));
  DWORD ms = 300;
  // Set on the request before it is sent, so the limit applies to the body reads below.
  ASSERT_TRUE(InternetSetOptionA(h.request, kInternetOptionDataReceiveTimeout, &ms, sizeof ms));
  ASSERT_TRUE(HttpSendRequestA(h.request, nullptr, 0, nullptr, 0));
  char buffer[2048];
  DWORD n = 0, total = 0;
  auto start = std::chrono::steady_clock::now();
  while (InternetReadFile(h.request, buffer, sizeof buffer, &n) && n) total += n;
  EXPECT_EQ(InternetGetLastError(), kInternetErrorTimeout);
  EXPECT_EQ(total, 5000u);
  // The limit is 300 ms; 50 ms of slack allows for timer differences while still proving that the
  // read waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

TEST(InternetLayerFaults, ClosingFromAnotherThreadBreaksABlockedRead) {
  FaultHttpServer server([](const FaultHttpServer::Request&, int) {
    FaultHttpServer::Reply r;
    r.body = Pattern(100000);
    r.stallAfter = 1000;
    return r;
  });
  Handles h;
  ASSERT_TRUE(Open(h, server.Url("/f")));
  ASSERT_TRUE(HttpSendRequestA(h.request, nullptr, 0, nullptr, 0));
  // The reading thread keeps its own copy of the handle value and goes on using it after the
  // session is closed.
  HINTERNET request = h.request;
  std::thread closer([&] {
    // The pause gives the reader time to take the first 1000 bytes and block on the stall.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(InternetCloseHandle(h.session));  // takes connection and request with it
  });
  // The server holds the stalled connection for as long as it runs, so only
  // the close can end the read. A read still blocked long after the close
  // is a hang: the server is then stopped, to let the test end, and the hang
  // reported.
  std::mutex m;
  std::condition_variable readEnded;
  bool ended = false, hung = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> g(m);
    // The predicate makes the wait return at once if the read ended before the watchdog got here,
    // and ignores spurious wake-ups.
    if (readEnded.wait_for(g, std::chrono::seconds(120), [&] { return ended; })) return;
    hung = true;
    // Released before stopping the server, so the reader can take the mutex and record its end
    // without waiting for Stop to return.
    g.unlock();
    server.Stop();
  });
  char buffer[2048];
  DWORD n = 0;
  while (InternetReadFile(request, buffer, sizeof buffer, &n) && n) {
  }
  // Taken straight after the loop, before another call on this thread can replace it.
  DWORD error = InternetGetLastError();
  {
    std::lock_guard<std::mutex> g(m);
    ended = true;
  }
  readEnded.notify_all();
  // Joining first makes it sound to read hung without the mutex.
  watchdog.join();
  EXPECT_FALSE(hung) << "the read was still blocked 120 s after its session was closed";
  // Which error appears depends on timing: cancelled if the close hits a read in progress, invalid
  // handle if it falls between two reads.
  EXPECT_TRUE(error == kInternetErrorCancelled || error == kErrorInvalidHandle) << error;
  closer.join();
  EXPECT_FALSE(InternetCloseHandle(request));  // already gone with its session
  EXPECT_EQ(InternetGetLastError(), kErrorInvalidHandle);
  // Keeps the destructor of Handles from closing dead handles. It must come after closer.join(),
  // because that thread reads h.session by reference.
  h.request = h.connection = h.session = nullptr;
}

TEST(InternetLayerFaults, ProxyEnvironmentIsHonouredAndDirectSessionsIgnoreIt) {
#ifdef _WIN32
  GTEST_SKIP() << "WinInet takes its proxy from the system's settings, not from http_proxy";
#endif
  FaultHttpServer proxy([](const FaultHttpServer::Request&, int) {
    FaultHttpServer::Reply r;
    r.body = "via proxy";
    return r;
  });
  rctest::SetTestEnv("http_proxy", proxy.Url("").c_str());
  // Names under .invalid never resolve, so an answer can only have come through the proxy. The
  // proxy must also see the absolute URL as its request target, not just the path.
  Outcome o = Fetch("http://origin.invalid/page?x=1");
  rctest::SetTestEnv("http_proxy", nullptr);
  EXPECT_EQ(o.body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://origin.invalid/page?x=1");

  rctest::SetTestEnv("http_proxy", proxy.Url("").c_str());
  Handles h;
  // The proxy variable is set again, so only the direct access type can keep this request away
  // from it. The send then fails on the unresolvable name, and the proxy's count stays at 1.
  ASSERT_TRUE(Open(h, "http://origin.invalid/page", "GET", kInternetOpenDirect));
  EXPECT_FALSE(HttpSendRequestA(h.request, nullptr, 0, nullptr, 0));
  rctest::SetTestEnv("http_proxy", nullptr);
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST(InternetLayerFaults, OnlyHttpIsSpoken) {
  HINTERNET session = InternetOpenA("t", kInternetOpenDirect, nullptr, nullptr, 0);
  ASSERT_TRUE(session);
  // The connection handle itself is granted; the refusal comes when an HTTP request is opened on
  // it.
  HINTERNET ftp = InternetConnectA(session, "127.0.0.1", 21, nullptr, nullptr, kInternetServiceFtp, 0, 0);
  ASSERT_TRUE(ftp);
  EXPECT_FALSE(HttpOpenRequestA(ftp, "GET", "/", nullptr, nullptr, nullptr, 0, 0));
  EXPECT_EQ(InternetGetLastError(), kInternetErrorIncorrectHandleType);
  // Connecting only records host and port, so this succeeds with no listener and the failure
  // appears at the send.
  HINTERNET http = InternetConnectA(session, "127.0.0.1", 1, nullptr, nullptr, kInternetServiceHttp, 0, 0);
  // A path cannot smuggle a second request line.
  EXPECT_FALSE(HttpOpenRequestA(http, "GET", "/x HTTP/1.1\r\nX: y", nullptr, nullptr, nullptr, 0, 0));
  HINTERNET request = HttpOpenRequestA(http, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
  ASSERT_TRUE(request);
  DWORD n = 0;
  char b[4];
  EXPECT_FALSE(InternetReadFile(request, b, sizeof b, &n));  // not sent yet
  EXPECT_EQ(InternetGetLastError(), kInternetErrorIncorrectHandleState);
  EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));  // nothing listens on port 1
  EXPECT_EQ(InternetGetLastError(), kInternetErrorCannotConnect);
  // Closing the session also closes the handles opened under it, so the request can't be closed
  // again.
  EXPECT_TRUE(InternetCloseHandle(session));
  EXPECT_FALSE(InternetCloseHandle(request));
}

}  // namespace
