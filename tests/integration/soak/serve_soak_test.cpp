// relay serve --soak seen from a plain TLS client: what the server says it
// sent on each connection must be exactly what arrived, whatever the cut, and
// it must never have more messages unacknowledged than a window it is given. The soak
// host relies on both to call a missing message a loss of the module's. Both
// ways of serving also refuse client frames that can never become packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "soak_wire.h"
#include "support/relay_server.h"
#include "support/run_program.h"

namespace {

struct Packet {
  std::uint32_t id;
  std::string text;
};

std::uint32_t LE32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A blocking TLS client that trusts the server's throwaway CA.
class Client {
 public:
  explicit Client(const std::string& caFile) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  ~Client() {
    Close();
    SSL_CTX_free(ctx_);
  }

  bool Connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    timeval t{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    return SSL_connect(ssl_) == 1;
  }

  void Close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    ssl_ = nullptr;
    fd_ = -1;
    in_.clear();
  }

  // Reads what arrives within `ms` (or until the connection ends) and
  // returns the complete packets; false once the connection has ended.
  bool Read(int ms, std::vector<Packet>& out) {
    bool open = true;
    for (;;) {
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
      }
      std::uint8_t buf[16384];
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) {
        open = false;
        break;
      }
      in_.insert(in_.end(), buf, buf + n);
      ms = 0;  // take what is there, then return
    }
    std::size_t pos = 0;
    while (in_.size() - pos >= 8) {
      std::uint32_t len = LE32(&in_[pos + 4]);
      if (in_.size() - pos - 8 < len) break;
      out.push_back({LE32(&in_[pos]), std::string(reinterpret_cast<const char*>(&in_[pos + 8]))});
      pos += 8 + len;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(pos));
    return open;
  }

  void Send(const std::vector<std::uint8_t>& bytes) {
    std::size_t n = 0;
    SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
  }

  // Bytes of an incomplete packet left over.
  std::size_t Leftover() const { return in_.size(); }

  void Ack(std::uint64_t conn, std::uint64_t count) {
    std::string text = std::to_string(conn) + " " + std::to_string(count);
    std::vector<std::uint8_t> p(8);
    std::uint32_t id = relay::soak::kAckId, len = static_cast<std::uint32_t>(text.size() + 1);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(id >> (8 * i));
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(len >> (8 * i));
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    std::size_t n = 0;
    SSL_write_ex(ssl_, p.data(), p.size(), &n);
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::vector<std::uint8_t> in_;
};

class ServeSoak : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(ServeSoak, BadArgumentsAreUsageErrors) {
  for (const char* args : {"--soak 0", "--soak many", "--soak -5", "--soak-seed 5",
                           "--soak-cut-every 10 --port 0", "--soak 10 --script /dev/null", "--soak"}) {
    rctest::Ran r = rctest::RunRelay(rctest::Words(std::string("serve --port 0 ") + args));
    ASSERT_TRUE(r.exited) << args;
    EXPECT_EQ(r.code, 2) << args;
  }
}

TEST_F(ServeSoak, StreamsNumberedMessagesThenTheEnd) {
  rctest::RelayServer server;
  ASSERT_TRUE(server.Start({"--soak", "50", "--soak-cut-every", "0", "--soak-seed", "3"}));
  Client client(server.CaFile());
  ASSERT_TRUE(client.Connect(server.Port()));
  std::vector<Packet> got;
  while (got.size() < 51 && client.Read(2000, got)) {
  }
  ASSERT_EQ(got.size(), 51u);
  for (std::uint64_t i = 0; i < 50; ++i) {
    EXPECT_EQ(got[i].id, relay::soak::kDataId);
    EXPECT_EQ(got[i].text, relay::soak::DataPayload(1, i));
  }
  EXPECT_EQ(got[50].id, relay::soak::kDoneId);
  EXPECT_EQ(got[50].text, "<done total=\"50\"/>");
  ASSERT_TRUE(server.WaitForLines("soak done total 50 connections 1", 1));
  std::vector<std::string> lines = server.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "soak conn 1 sent 50 cut done"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "soak total 50 seed 3 window off cut-every 0"), lines.end());
}

TEST_F(ServeSoak, NeverMoreUnacknowledgedThanTheWindow) {
  rctest::RelayServer server;
  ASSERT_TRUE(server.Start({"--soak", "100", "--soak-window", "10", "--soak-cut-every", "0"}));
  Client client(server.CaFile());
  ASSERT_TRUE(client.Connect(server.Port()));
  std::vector<Packet> got;
  // Reads until 300 ms pass without anything new.
  auto settle = [&] {
    for (;;) {
      std::size_t before = got.size();
      if (!client.Read(300, got) || got.size() == before) break;
    }
  };
  settle();
  EXPECT_EQ(got.size(), 10u);
  client.Ack(1, 4);  // frees four places
  settle();
  EXPECT_EQ(got.size(), 14u);
  client.Ack(2, 14);  // another connection's: ignored
  settle();
  EXPECT_EQ(got.size(), 14u);
  client.Ack(1, 14);
  settle();
  EXPECT_EQ(got.size(), 24u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, relay::soak::DataPayload(1, i));
}

// Connection after connection, a client that acknowledges everything counts
// the whole messages it got before the cut; the server's report must match
// for every kind of cut, and only a partial cut leaves a fragment behind.
TEST_F(ServeSoak, ReportsExactlyWhatEachCutConnectionCarried) {
  rctest::RelayServer server;
  ASSERT_TRUE(server.Start(
      {"--soak", "1000000", "--soak-seed", "12", "--soak-cut-every", "20", "--soak-window", "1000"}));
  Client client(server.CaFile());
  std::map<std::uint64_t, std::uint64_t> received;
  std::map<std::uint64_t, std::size_t> leftover;
  const std::uint64_t kConnections = 40;
  for (std::uint64_t conn = 1; conn <= kConnections; ++conn) {
    std::uint64_t count = 0;
    if (client.Connect(server.Port())) {
      std::vector<Packet> got;
      bool open = true;
      while (open) {
        open = client.Read(5000, got);
        for (const Packet& p : got) {
          ASSERT_EQ(p.id, relay::soak::kDataId);
          ASSERT_EQ(p.text, relay::soak::DataPayload(conn, count)) << "connection " << conn;
          ++count;
        }
        got.clear();
        if (open) client.Ack(conn, count);
      }
      leftover[conn] = client.Leftover();
    }
    received[conn] = count;
    client.Close();
  }
  ASSERT_TRUE(server.WaitForLines("soak conn ", kConnections));
  std::set<std::string> kinds;
  for (const std::string& line : server.Lines()) {
    unsigned long long conn = 0, sent = 0;
    char cut[32] = "";
    if (std::sscanf(line.c_str(), "soak conn %llu sent %llu cut %31s", &conn, &sent, cut) != 3) continue;
    kinds.insert(cut);
    EXPECT_EQ(received[conn], sent) << line;
    EXPECT_EQ(leftover[conn] > 0, std::string(cut) == "partial") << line;
  }
  // Seed 12 draws every kind of cut within 40 connections.
  EXPECT_EQ(kinds, (std::set<std::string>{"fin", "handshake", "partial", "reset", "tls-close"}));
}

// Scripted and soak serving read client packets alike, by the module's rule:
// 8 bytes are no packet yet, whatever their length field says; once there is
// more, a length of 0 or above the limit, or a payload whose last byte is not
// 0, ends the client.
TEST_F(ServeSoak, BothModesRefuseWhatCanNeverBecomeAPacket) {
  // Each mode sends one message first: once the client has read it, nothing
  // more arrives unless the server ends the connection.
  const std::vector<std::vector<std::string>> modes = {
      {"--script", ""}, {"--soak", "1000", "--soak-window", "1", "--soak-cut-every", "0"}};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> waits;    // not yet a packet: the client stays
    std::vector<std::uint8_t> refused;  // what follows it and ends the client
  };
  const Case cases[] = {
      {"length 0", {5, 0, 0, 0, 0, 0, 0, 0}, {'x'}},
      {"length above 64 MiB", {5, 0, 0, 0, 1, 0, 0, 4}, {'x'}},
      {"payload not ending in 0", {5, 0, 0, 0, 3, 0, 0, 0, 'a', 'b'}, {'c'}},
  };
  for (const auto& mode : modes) {
    for (const Case& c : cases) {
      const bool scripted = mode[0] == "--script";
      SCOPED_TRACE(std::string(scripted ? "scripted" : "soak") + ": " + c.name);
      rctest::RelayServer server;
      std::vector<std::string> args = mode;
      if (scripted) args[1] = server.WriteScript("7 <hello/>\n");
      ASSERT_TRUE(server.Start(args));
      Client client(server.CaFile());
      ASSERT_TRUE(client.Connect(server.Port()));
      std::vector<Packet> got;
      while (got.empty() && client.Read(2000, got)) {
      }
      ASSERT_EQ(got.size(), 1u);
      client.Send(c.waits);
      EXPECT_TRUE(client.Read(500, got)) << "refused before the frame was complete enough to judge";
      client.Send(c.refused);
      bool open = true;
      for (int i = 0; i < 10 && open; ++i) open = client.Read(1000, got);
      EXPECT_FALSE(open) << "still connected after an impossible frame";
      for (const std::string& line : server.Lines()) EXPECT_NE(line.rfind("<<5>>", 0), 0u) << line;
    }
  }
}

}  // namespace
