// Linux only: the URL splitting of the libcurl stand-in (Windows has its own InternetCrackUrlA).
#include <gtest/gtest.h>

#include <string>

#include "platform/internet.h"

namespace {

struct Parts {
  char scheme[64], host[64], user[64], password[64], path[128], extra[128];
  URL_COMPONENTSA uc{};
  Parts() {
    uc.dwStructSize = sizeof uc;
    uc.lpszScheme = scheme;
    uc.dwSchemeLength = sizeof scheme;
    uc.lpszHostName = host;
    uc.dwHostNameLength = sizeof host;
    uc.lpszUserName = user;
    uc.dwUserNameLength = sizeof user;
    uc.lpszPassword = password;
    uc.dwPasswordLength = sizeof password;
    uc.lpszUrlPath = path;
    uc.dwUrlPathLength = sizeof path;
    uc.lpszExtraInfo = extra;
    uc.dwExtraInfoLength = sizeof extra;
  }
};

struct Case {
  const char* url;
  INTERNET_SCHEME scheme;
  const char* host;
  int port;
  const char* user;
  const char* password;
  const char* path;
  const char* extra;
};

TEST(InternetCrackUrl, SplitsAddresses) {
  const Case cases[] = {
      {"http://example.test/a/b.txt?x=1&y=2", kSchemeHttp, "example.test", 80, "", "", "/a/b.txt", "?x=1&y=2"},
      {"HTTPS://Example.test:8443/", kSchemeHttps, "Example.test", 8443, "", "", "/", ""},
      {"https://u:p%40ss@h.test/f#frag", kSchemeHttps, "h.test", 443, "u", "p%40ss", "/f", "#frag"},
      {"http://h.test", kSchemeHttp, "h.test", 80, "", "", "", ""},
      {"http://h.test?q", kSchemeHttp, "h.test", 80, "", "", "", "?q"},
      {"http://[::1]:81/x", kSchemeHttp, "::1", 81, "", "", "/x", ""},
      {"ftp://files.test/pub", kSchemeFtp, "files.test", 21, "", "", "/pub", ""},
      {"file:///etc/hosts", kSchemeFile, "", 0, "", "", "/etc/hosts", ""},
      {"gopher://g.test/1", kSchemeUnknown, "g.test", 0, "", "", "/1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Parts p;
    ASSERT_TRUE(InternetCrackUrlA(c.url, 0, 0, &p.uc));
    EXPECT_EQ(p.uc.nScheme, c.scheme);
    EXPECT_STREQ(p.host, c.host);
    EXPECT_EQ(p.uc.dwHostNameLength, std::string(c.host).size());
    EXPECT_EQ(p.uc.nPort, c.port);
    EXPECT_STREQ(p.user, c.user);
    EXPECT_STREQ(p.password, c.password);
    EXPECT_STREQ(p.path, c.path);
    EXPECT_STREQ(p.extra, c.extra);
  }
}

TEST(InternetCrackUrl, RefusesMalformedAddresses) {
  const struct {
    const char* url;
    DWORD error;
  } cases[] = {
      {"no scheme here", kInternetErrorUnrecognizedScheme}, {":/x", kInternetErrorUnrecognizedScheme},
      {"http://h.test:99999/", kInternetErrorInvalidUrl},   {"http://h.test:0/", kInternetErrorInvalidUrl},
      {"http://h.test:8x/", kInternetErrorInvalidUrl},      {"http://[::1/", kInternetErrorInvalidUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Parts p;
    EXPECT_FALSE(InternetCrackUrlA(c.url, 0, 0, &p.uc));
    EXPECT_EQ(InternetGetLastError(), c.error);
  }
}

TEST(InternetCrackUrl, SmallBufferFailsWithTheSizeNeededAndNullBufferPointsIntoTheAddress) {
  const char* url = "http://a-rather-long-host.test/path?q=1";
  URL_COMPONENTSA uc{};
  uc.dwStructSize = sizeof uc;
  char host[8];
  uc.lpszHostName = host;
  uc.dwHostNameLength = sizeof host;
  EXPECT_FALSE(InternetCrackUrlA(url, 0, 0, &uc));
  EXPECT_EQ(InternetGetLastError(), kErrorInsufficientBuffer);
  EXPECT_EQ(uc.dwHostNameLength, std::string("a-rather-long-host.test").size() + 1);

  URL_COMPONENTSA ref{};
  ref.dwStructSize = sizeof ref;
  ref.dwUrlPathLength = 1;  // wanted, no buffer
  ASSERT_TRUE(InternetCrackUrlA(url, 0, 0, &ref));
  EXPECT_EQ(std::string(ref.lpszUrlPath, ref.dwUrlPathLength), "/path");
  EXPECT_EQ(ref.lpszUrlPath, url + 30);
}

}  // namespace
