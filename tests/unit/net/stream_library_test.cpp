// The stream library's export and the checks it makes before any network
// work: flags, addresses, interfaces.
#include <gtest/gtest.h>

#include "relaycomms/zelcomms.h"

namespace {

class NullSink final : public INetStreamNotify {
 public:
  std::uint32_t RC_STDCALL QueryInterface(const relaycomms::Guid&, void**) override { return kStreamNoInterface; }
  std::uint32_t RC_STDCALL AddRef() override { return ++refs; }
  std::uint32_t RC_STDCALL Release() override { return --refs; }
  std::uint32_t RC_STDCALL OnReadReady() override { return 0; }
  std::uint32_t RC_STDCALL OnWriteReady() override { return 0; }
  std::uint32_t RC_STDCALL OnNetConnect(std::uint32_t) override { return 0; }
  std::uint32_t RC_STDCALL OnNetClose(std::uint32_t) override { return 0; }
  int refs = 1;
};

TEST(StreamLibrary, CreateStreamChecksFlagsAndArguments) {
  NullSink sink;
  struct Case {
    const char* what;
    INetStreamNotify* sink;
    std::uint32_t flags;
    bool ok;
  } cases[] = {
      {"connection stream", &sink, kStreamConnection, true},
      {"connection stream without a sink", nullptr, kStreamConnection, false},
      {"verified SSL client", nullptr, kStreamSslClientVerified, true},
      {"SSL client without verification", nullptr, kStreamSslClient, false},
      {"SSL stream with a sink", &sink, kStreamSslClientVerified, false},
      {"unknown flags", &sink, 0x12345678u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    INetStream* s = nullptr;
    std::uint32_t r = CreateStream(&s, c.sink, nullptr, c.flags);
    EXPECT_EQ(r == 0, c.ok);
    if (r == 0) {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->Release(), 0u);
    }
  }
  EXPECT_EQ(sink.refs, 1);  // the library gave back what it took
  EXPECT_EQ(CreateStream(nullptr, &sink, nullptr, kStreamConnection), kStreamInvalidArg);
}

TEST(StreamLibrary, ConnectionAddresses) {
  NullSink sink;
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {
      {"127.0.0.1:443", true}, {"localhost:1", true}, {"::1:8080", true}, {"[::1]:8080", true},
      {"host", false},         {"host:", false},      {":80", false},     {"host:80x", false},
      {"host:123456", false},  {"[::1]8080", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    INetStream* s = nullptr;
    ASSERT_EQ(CreateStream(&s, &sink, nullptr, kStreamConnection), 0u);
    EXPECT_EQ(s->Open(reinterpret_cast<std::uintptr_t>(c.address)) == 0, c.ok);
    s->Release();
  }
}

TEST(StreamLibrary, SslStreamInterfaces) {
  NullSink sink;
  INetStream* tls = nullptr;
  INetStream* conn = nullptr;
  ASSERT_EQ(CreateStream(&tls, nullptr, nullptr, kStreamSslClientVerified), 0u);
  ASSERT_EQ(CreateStream(&conn, &sink, "127.0.0.1:1", kStreamConnection), 0u);
  ISslStreamControl* control = nullptr;
  ISslStreamPending* pending = nullptr;
  void* other = reinterpret_cast<void*>(0x1);
  ASSERT_EQ(tls->QueryInterface(kIID_ISslStreamControl, reinterpret_cast<void**>(&control)), 0u);
  ASSERT_EQ(tls->QueryInterface(kIID_ISslStreamPending, reinterpret_cast<void**>(&pending)), 0u);
  EXPECT_EQ(tls->QueryInterface(kIID_INetStreamNotify, &other), kStreamNoInterface);
  EXPECT_EQ(other, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(conn->QueryInterface(kIID_ISslStreamControl, &other), kStreamNoInterface);
  // Not opened on a connection yet: nothing to handshake, nothing waiting,
  // and no bytes go through.
  EXPECT_EQ(control->IsHandshaking(), 0u);
  std::uint32_t count = 7;
  EXPECT_EQ(pending->GetPending(&count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(tls->Open(reinterpret_cast<std::uintptr_t>(conn)), 0u);
  EXPECT_NE(tls->Open(reinterpret_cast<std::uintptr_t>(conn)), 0u);  // once only
  EXPECT_NE(control->IsHandshaking(), 0u);
  std::uint8_t buf[4];
  count = sizeof buf;
  EXPECT_NE(tls->Read(buf, sizeof buf, &count), 0u);
  count = 1;
  EXPECT_NE(tls->Write("x", 1, &count), 0u);
  control->Release();
  pending->Release();
  EXPECT_EQ(tls->Release(), 0u);
  EXPECT_EQ(conn->Release(), 0u);
  EXPECT_EQ(sink.refs, 1);
}

}  // namespace
