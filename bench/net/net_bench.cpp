// Receive throughput of the packet socket from relay serve over loopback
// TLS: small XML messages (plain and compressed) into OnReceivedXML, and
// 64 KB messages, beside a plain OpenSSL read loop on the same kind of
// connection from the same server (what the machine can do at all).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/log.h"
#include "net/CXMLActiveSocket.h"
#include "support/relay_server.h"
#include "xml/CXMLParser.h"

namespace {

// The message is 64 characters long; with the 9 bytes added per packet further down, it counts as
// 73 bytes.
const std::string kSmall = "<msg id=\"1234\"><user>player-one</user><pos x=\"10\" y=\"-4\"/></msg>";

// Two kinds of 64 KB message: mostly text, and dense with elements (where
// the XML parser, not the transport, sets the pace).
std::string LargeText() {
  // Grows from 6 characters in steps of 24 until it reaches 65,520: 2,730 pieces give 65,526, and
  // the closing tag makes 65,533, just under 64 KB.
  std::string s = "<blob>";
  while (s.size() < 64 * 1024 - 16) s += "payload text 0123456789 ";
  return s + "</blob>";
}

std::string LargeElements() {
  // Same limit with 44-character rows: 1,489 of them and the two tags come to 65,529 characters,
  // so both large messages are nearly equal in size and differ in the number of elements.
  std::string s = "<blob>";
  while (s.size() < 64 * 1024 - 16) s += "<row a=\"12345\">payload-text-0123456789</row>";
  return s + "</blob>";
}

// Starts a server that sends one message over and over. Both the socket and the OpenSSL runs use
// it, so they receive the same stream when compression is off.
struct Server {
  rctest::RelayServer relay;
  bool Start(const std::string& message, bool compress) {
    std::string script = relay.WriteScript("1 " + message + "\n");
    std::vector<std::string> args = {"--script", script, "--repeat", "0", "--no-echo"};
    if (compress) args.push_back("--compress");
    if (!relay.Start(args)) return false;
    relay.TrustCa();
    return true;
  }
};

class CountingSocket : public CXMLActiveSocket {
 public:
  // Runs while the overrides and the atomics below still exist, which would no longer be so in the
  // base destructor.
  ~CountingSocket() override { ReleaseStreams(); }
  void OnReceivedXML(std::uint32_t, CXMLParser*& message) override {
    bytes.fetch_add(1, std::memory_order_relaxed);
    (void)message;
    // The release order pairs with the acquire load in WaitFor.
    count.fetch_add(1, std::memory_order_release);
  }
  void OnConnected() override { connected = true; }
  std::atomic<std::uint64_t> count{0}, bytes{0};
  std::atomic<bool> connected{false};
};

// Polls every 50 microseconds or so instead of spinning, leaving the processor to the receiving
// side. There is no deadline, so the stream has to keep flowing until the target is reached.
void WaitFor(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
  while (counter.load(std::memory_order_acquire) < target)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void RunSocket(benchmark::State& state, const std::string& message, bool compress, std::uint64_t perIteration) {
  Server server;
  if (!server.Start(message, compress)) {
    state.SkipWithError("relay serve did not start");
    return;
  }
  auto socket = std::make_unique<CountingSocket>();
  socket->Connect("127.0.0.1", server.relay.Port());
  // Up to 5,000 waits of 2 ms, so it gives up after some ten seconds.
  for (int i = 0; i < 5000 && !socket->connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!socket->connected) {
    state.SkipWithError("no connection");
    return;
  }
  WaitFor(socket->count, perIteration);  // warm up
  std::uint64_t start = socket->count.load();
  std::uint64_t target = start;
  for (auto _ : state) {
    // The target moves by a fixed step and not from the current count, so surplus messages carry
    // over. Starting from 20,500 with a step of 20,000, the first target is 40,500; if 40,700 have
    // come by then, the next pass needs 19,800 more to reach 60,500.
    target += perIteration;
    WaitFor(socket->count, target);
  }
  std::uint64_t messages = target - start;
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  // Size is that of the uncompressed message plus 9 bytes per packet, the same sum as in
  // RunOpenSsl. A compressed run therefore reports the content delivered, not the bytes on the
  // wire.
  state.SetBytesProcessed(static_cast<std::int64_t>(messages * (message.size() + 9)));
  socket.reset();
}

// What the machine can do: OpenSSL reading the same stream, counting packet
// frames and nothing more.
void RunOpenSsl(benchmark::State& state, const std::string& message, std::uint64_t perIteration) {
  Server server;
  if (!server.Start(message, false)) {
    state.SkipWithError("relay serve did not start");
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_load_verify_locations(ctx, server.relay.CaFile().c_str(), nullptr);
  // With this mode the handshake fails unless the certificate chains to the server's CA file
  // loaded above.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(server.relay.Port()));
  SSL* ssl = SSL_new(ctx);
  // The connection goes to the loopback address, but the certificate is checked against this name.
  // It must be set before the handshake.
  SSL_set1_host(ssl, "localhost");
  // The steps depend on each other in this order, and the first failure skips the rest and falls
  // through to the cleanup below.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !SSL_set_fd(ssl, fd) ||
      SSL_connect(ssl) != 1) {
    state.SkipWithError("OpenSSL connection failed");
  } else {
    std::vector<std::uint8_t> buf(64 * 1024);
    const std::uint64_t packet = message.size() + 9;
    std::uint64_t received = 0;
    for (auto _ : state) {
      std::uint64_t target = received + perIteration * packet;
      while (received < target) {
        // A read may end in the middle of a packet or cover several. That does no harm, since
        // progress is measured in total bytes.
        int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) {
          state.SkipWithError("read failed");
          break;
        }
        received += static_cast<std::uint64_t>(n);
      }
    }
    // Whole packets are derived from the byte total; the division drops a packet that was cut off
    // at the end.
    state.SetItemsProcessed(static_cast<std::int64_t>(received / packet));
    state.SetBytesProcessed(static_cast<std::int64_t>(received));
  }
  SSL_free(ssl);
  // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and it
  // is closed here.
  close(fd);
  SSL_CTX_free(ctx);
}

// The batch sizes keep a pass long enough to time: 20,000 small messages are 1.46 MB, 200 large
// text messages about 13.1 MB.
void BM_SmallPlain_Socket(benchmark::State& s) { RunSocket(s, kSmall, false, 20000); }
void BM_SmallCompressed_Socket(benchmark::State& s) { RunSocket(s, kSmall, true, 20000); }
void BM_SmallPlain_OpenSslLoop(benchmark::State& s) { RunOpenSsl(s, kSmall, 20000); }
void BM_Large64KText_Socket(benchmark::State& s) { RunSocket(s, LargeText(), false, 200); }
void BM_Large64KText_OpenSslLoop(benchmark::State& s) { RunOpenSsl(s, LargeText(), 200); }
void BM_Large64KElements_Socket(benchmark::State& s) { RunSocket(s, LargeElements(), false, 200); }
void BM_Large64KElements_OpenSslLoop(benchmark::State& s) { RunOpenSsl(s, LargeElements(), 200); }

// Real time is used because the benchmark thread mostly sleeps in WaitFor while the messages are
// received elsewhere; its own processor time would say little.
BENCHMARK(BM_SmallPlain_Socket)->Iterations(25)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallCompressed_Socket)->Iterations(25)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallPlain_OpenSslLoop)->Iterations(25)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Large64KText_Socket)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Large64KText_OpenSslLoop)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Large64KElements_Socket)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Large64KElements_OpenSslLoop)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
