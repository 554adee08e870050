// The internet layer on WinInet against loopback servers that run natively
// (http_fixture.py): what the web layer relies on, and the places where
// WinInet (or Wine's) does not by itself give what the layer promises.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/internet.h"

namespace {

// Each letter depends on its index. The i / 251 term makes the text repeat every 3263 bytes
// instead of every 26, so a read that lost or repeated a few dozen bytes still compares unequal.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Compared byte for byte with what the servers send, so its length and formula have to match
// theirs.
const std::string kBody = Pattern(100000);

// Gives 0 for an unset variable and for text that is not a number; SetUp stops the test on a 0.
int Port(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : 0;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Closes from the request up to the session and skips null fields, so an Open that fails halfway
// still cleans up. A test that closes a handle itself must null the fields first, or they are
// closed a second time here.
struct Handles {
  HINTERNET session = nullptr, connection = nullptr, request = nullptr;
  ~Handles() {
    if (request) InternetCloseHandle(request);
    if (connection) InternetCloseHandle(connection);
    if (session) InternetCloseHandle(session);
  }
};

// The layer's last error with its words, for failure messages.
std::string LastFailure() {
  // The code is read first, because the next call into the layer can set an error of its own.
  DWORD error = InternetGetLastError(), ignored;
  char text[512] = "";
  DWORD length = sizeof text;
  if (!InternetGetLastResponseInfoA(&ignored, text, &length)) text[0] = 0;
  return std::to_string(error) + " " + text;
}

// Only prepares the request: no connection is made until HttpSendRequestA, which is where an
// unreachable port or a refused certificate shows up. On false, the handles opened so far stay in
// h for its destructor.
bool Open(Handles& h, const char* host, int port, const char* path, bool secure = false,
          const char* verb = "GET") {
  h.session = InternetOpenA("wine-test", kInternetOpenDirect, nullptr, nullptr, 0);
  if (!h.session) return false;
  h.connection = InternetConnectA(h.session, host, static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                  kInternetServiceHttp, 0, 0);
  if (!h.connection) return false;
  DWORD flags = kInternetFlagNoCacheWrite | (secure ? kInternetFlagSecure : 0);
  h.request = HttpOpenRequestA(h.connection, verb, path, nullptr, nullptr, nullptr, flags, 0);
  return h.request != nullptr;
}

DWORD Status(HINTERNET request) {
  DWORD status = 0, length = sizeof status;
  // The number flag makes the query write a DWORD instead of text. If the query fails, the test is
  // marked failed and 0 is returned.
  EXPECT_TRUE(HttpQueryInfoA(request, kHttpQueryStatusCode | kHttpQueryFlagNumber, &status, &length, nullptr));
  return status;
}

std::string Header(HINTERNET request, DWORD query) {
  char text[512];
  DWORD length = sizeof text;
  // length goes in as the buffer's size and comes back as the text's length without the
  // terminator. The marker keeps a failed query apart from a header that is present but empty.
  if (!HttpQueryInfoA(request, query, text, &length, nullptr)) return "<none>";
  return std::string(text, length);
}

// The whole body in reads of `chunk`; *error is 0 or the failing read's error.
std::string ReadAll(HINTERNET request, DWORD* error, DWORD chunk = 7000) {
  std::string body;
  std::string buffer(chunk, '\0');
  *error = 0;
  // A successful read of 0 bytes is the end of the body. A failed read returns what arrived before
  // it, so that tests can check the partial body as well as the error.
  for (;;) {
    DWORD got = 0;
    if (!InternetReadFile(request, buffer.data(), chunk, &got)) {
      *error = InternetGetLastError();
      return body;
    }
    if (got == 0) return body;
    body.append(buffer, 0, got);
  }
}

class WinInetLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    http_ = Port("RC_TEST_HTTP_PORT");
    https_ = Port("RC_TEST_HTTPS_PORT");
    ASSERT_NE(http_, 0) << "RC_TEST_HTTP_PORT names the fixture's plain port";
    ASSERT_NE(https_, 0);
    // Removes the variable, so each test starts without a CA file even when an earlier one stopped
    // at an ASSERT before its own reset.
    _putenv("RELAYCOMMS_CA_FILE=");
  }
  int http_ = 0, https_ = 0;
};

TEST_F(WinInetLayer, GetPostAndRangeResume) {
  {
    Handles h;
    ASSERT_TRUE(Open(h, "127.0.0.1", http_, "/get"));
    ASSERT_TRUE(HttpSendRequestA(h.request, nullptr, 0, nullptr, 0)) << LastFailure();
    EXPECT_EQ(Status(h.request), 200u);
    DWORD length = 0, size = sizeof length;
    ASSERT_TRUE(
        HttpQueryInfoA(h.request, kHttpQueryContentLength | kHttpQueryFlagNumber, &length, &size, nullptr));
    EXPECT_EQ(length, kBody.size());
    EXPECT_EQ(Header(h.request, kHttpQueryContentType), "application/octet-stream");
    EXPECT_EQ(Header(h.request, kHttpQueryRawHeadersCrlf).substr(0, 17), "HTTP/1.1 200 OK\r\n");
    DWORD error;
    EXPECT_EQ(ReadAll(h.request, &error), kBody);
    EXPECT_EQ(error, 0u);
  }
  {
    Handles h;
    ASSERT_TRUE(Open(h, "127.0.0.1", http_, "/post", false, "POST"));
    // The header block as the web layer writes it: its own Content-Length
    // and a blank line at the end.
    const char body[] = "name=value&x=1";
    // INFINITE as the header length lets the call measure the string itself. The body is sent
    // without its terminating NUL: 14 bytes, the same as the Content-Length above.
    ASSERT_TRUE(HttpSendRequestA(h.request,
                                 "Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                 "Content-Length: 14\r\n\r\n",
                                 INFINITE, body, sizeof body - 1))
        << LastFailure();
    DWORD error;
    EXPECT_EQ(ReadAll(h.request, &error), std::string("POST ") + body);
    EXPECT_EQ(error, 0u);
  }
  {
    Handles h;
    ASSERT_TRUE(Open(h, "127.0.0.1", http_, "/range"));
    // This block separates its headers with a bare newline and ends without one, and must still
    // work. Bytes 61234 to 99999 are 38766 bytes, read below as nine chunks of 4096 and a rest of
    // 1902.
    ASSERT_TRUE(HttpSendRequestA(h.request, "Host: 127.0.0.1\nRange:bytes=61234-", INFINITE, nullptr, 0));
    EXPECT_EQ(Status(h.request), 206u);
    EXPECT_EQ(Header(h.request, kHttpQueryContentRange), "bytes 61234-99999/100000");
    DWORD error;
    EXPECT_EQ(ReadAll(h.request, &error, 4096), kBody.substr(61234));
  }
  {
    // A header given by the caller replaces WinInet's own.
    Handles h;
    ASSERT_TRUE(Open(h, "127.0.0.1", http_, "/headers"));
    ASSERT_TRUE(HttpSendRequestA(h.request, "Host: other.test\r\nX-Extra: 1", INFINITE, nullptr, 0));
    DWORD error;
    std::string seen = ReadAll(h.request, &error);
    EXPECT_NE(seen.find("Host: other.test"), std::string::npos) << seen;
    EXPECT_NE(seen.find("X-Extra: 1"), std::string::npos) << seen;
  }
}

// WinInet follows redirects by default and Open passes no flag against it, so this holds the layer
// to returning the 302 itself, with its Location and its own body.
TEST_F(WinInetLayer, RedirectsAreHandedToTheCaller) {
  Handles h;
  ASSERT_TRUE(Open(h, "127.0.0.1", http_, "/redirect"));
  ASSERT_TRUE(HttpSendRequestA(h.request, nullptr, 0, nullptr, 0));
  EXPECT_EQ(Status(h.request), 302u);
  EXPECT_EQ(Header(h.request, kHttpQueryLocation), "/get");
  DWORD error;
  EXPECT_EQ(ReadAll(h.request, &error), "moved");
}

// A connection lost in mid-body must not look like a normal end: the 1200 bytes that arrived are
// handed over, then the read fails.
TEST_F(WinInetLayer, BodyCutShortFailsTheRead) {
  Handles h;
  ASSERT_TRUE(Open(h, "127.0.0.1", http_, "/cut"));
  ASSERT_TRUE(HttpSendRequestA(h.request, nullptr, 0, nullptr, 0));
  DWORD error;
  std::string body = ReadAll(h.request, &error);
  EXPECT_EQ(error, kInternetErrorConnectionAborted);
  EXPECT_EQ(body, kBody.substr(0, 1200));
}

TEST_F(WinInetLayer, ClosingTheHandleEndsAStalledReadOrSend) {
  for (const char* path : {"/stall", "/stall-header"}) {
    SCOPED_TRACE(path);
    Handles h;
    ASSERT_TRUE(Open(h, "127.0.0.1", http_, path));
    // Kept apart from h, whose fields are nulled below, because the closed handle's value is used
    // once more at the end.
    HINTERNET request = h.request;
    std::thread closer([&] {
      // Gives the main thread time to be blocked in the send or the read before the close comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      InternetCloseHandle(h.session);  // the request goes with its session
    });
    DWORD error = 0;
    // The server never ends either: only the close can end this.
    if (HttpSendRequestA(request, nullptr, 0, nullptr, 0))
      ReadAll(request, &error);
    else
      error = InternetGetLastError();
    closer.join();
    EXPECT_EQ(error, kInternetErrorCancelled);
    // The session's close took the others with it, so the destructor must find nothing left to
    // close.
    h.request = h.connection = h.session = nullptr;
    DWORD got;
    char byte;
    EXPECT_FALSE(InternetReadFile(request, &byte, 1, &got));
    EXPECT_EQ(InternetGetLastError(), kErrorInvalidHandle);
  }
}

TEST_F(WinInetLayer, ReceiveTimeOutEndsAStalledReadOrSend) {
  for (const char* path : {"/stall", "/stall-header"}) {
    SCOPED_TRACE(path);
    Handles h;
    ASSERT_TRUE(Open(h, "127.0.0.1", http_, path));
    DWORD timeout = 700;
    ASSERT_TRUE(InternetSetOptionA(h.request, kInternetOptionDataReceiveTimeout, &timeout, sizeof timeout));
    auto start = std::chrono::steady_clock::now();
    DWORD error = 0;
    std::string body;
    if (HttpSendRequestA(h.request, nullptr, 0, nullptr, 0))
      body = ReadAll(h.request, &error);
    else
      error = InternetGetLastError();
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, kInternetErrorTimeout);
    // "/stall" delivers 10 bytes before it goes quiet, and they survive the timeout.
    // "/stall-header" fails in the send, so no body is read.
    EXPECT_EQ(body, std::string(path) == "/stall" ? kBody.substr(0, 10) : "");
    // Shows that the wait really happened; the 100 ms below the 700 ms timeout is slack for
    // timers.
    EXPECT_GE(waited, std::chrono::milliseconds(600));
  }
}

// Only the first row may succeed. The last one pairs the right CA file with a name missing from
// the certificate, so the host name must be checked as well as the authority.
TEST_F(WinInetLayer, HttpsTrustsTheSystemAndTheCaFile) {
  std::string ca = Env("RC_TEST_CA"), other = Env("RC_TEST_OTHER_CA");
  ASSERT_FALSE(ca.empty());
  ASSERT_FALSE(other.empty());
  struct Case {
    const char* label;
    std::string caFile;
    const char* host;
    DWORD error;  // of the send; 0 when the body is read
  } cases[] = {
      {"the CA file vouches for the server", ca, "localhost", 0},
      {"no CA file: an unknown authority", "", "localhost", kInternetErrorSecureFailure},
      {"another authority's file", other, "localhost", kInternetErrorSecureFailure},
      {"an unreadable file", ca + ".missing", "localhost", kInternetErrorSecureFailure},
      {"a name the certificate does not carry", ca, "127.0.0.1", kInternetErrorSecureFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Set before the row's session is opened. An empty caFile leaves nothing after the equals
    // sign, which removes the variable.
    _putenv(("RELAYCOMMS_CA_FILE=" + c.caFile).c_str());
    Handles h;
    ASSERT_TRUE(Open(h, c.host, https_, "/get", true));
    BOOL sent = HttpSendRequestA(h.request, nullptr, 0, nullptr, 0);
    if (c.error) {
      EXPECT_FALSE(sent);
      EXPECT_EQ(InternetGetLastError(), c.error);
      DWORD got;
      char byte;
      EXPECT_FALSE(InternetReadFile(h.request, &byte, 1, &got)) << "nothing of the answer is handed over";
      continue;
    }
    ASSERT_TRUE(sent) << LastFailure();
    DWORD error;
    EXPECT_EQ(ReadAll(h.request, &error), kBody);
    EXPECT_EQ(error, 0u);
  }
  _putenv("RELAYCOMMS_CA_FILE=");
}

TEST_F(WinInetLayer, ConnectFailuresAndStaleHandles) {
  Handles h;
  ASSERT_TRUE(Open(h, "127.0.0.1", Port("RC_TEST_CLOSED_PORT"), "/"));
  EXPECT_FALSE(HttpSendRequestA(h.request, nullptr, 0, nullptr, 0));
  EXPECT_EQ(InternetGetLastError(), kInternetErrorCannotConnect);

  HINTERNET session = InternetOpenA("wine-test", kInternetOpenDirect, nullptr, nullptr, 0);
  ASSERT_TRUE(session);
  ASSERT_TRUE(InternetCloseHandle(session));
  // Opened right after the close, when a reused handle value would be most likely to appear.
  HINTERNET next = InternetOpenA("wine-test", kInternetOpenDirect, nullptr, nullptr, 0);
  EXPECT_NE(next, session) << "a closed handle's value is never given out again";
  EXPECT_FALSE(InternetCloseHandle(session));
  EXPECT_EQ(InternetGetLastError(), kErrorInvalidHandle);
  // next is a live session where a connection is required, so the error has to differ from the one
  // for a closed handle.
  EXPECT_FALSE(HttpOpenRequestA(next, "GET", "/", nullptr, nullptr, nullptr, 0, 0));
  EXPECT_EQ(InternetGetLastError(), kInternetErrorIncorrectHandleType);
  InternetCloseHandle(next);
}

}  // namespace
