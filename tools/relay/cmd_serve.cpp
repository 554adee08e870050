// relay serve: a reference game server on loopback. It speaks TLS and the
// packet protocol (id, length, payload), prints every message it receives
// as "<<id>> payload", echoes each one back and can send a script of
// messages to every client that connects.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cert_sign.h"
#include "command.h"

#include "codec/compressed_packet.h"
#include "soak_wire.h"

namespace {

const char* const kUsage =
    "relay serve [--port N] [--ipv6] [--cert FILE --key FILE] [--name NAMES] [--compress] "
    "[--script FILE] [--repeat N] [--no-echo] [--soak TOTAL [--soak-seed S] [--soak-window N] "
    "[--soak-cut-every N]]";

// A client may send messages up to this size; a larger length field ends
// the client instead of letting it claim memory.
constexpr std::uint32_t kMaxPayload = 64u * 1024 * 1024;
// Replies and script copies queued for a client beyond this wait until it
// reads: a client that never reads cannot make the server grow.
constexpr std::size_t kMaxQueued = 8u * 1024 * 1024;
constexpr std::size_t kFloodLowWater = 1u * 1024 * 1024;
constexpr int kHandshakeSeconds = 15;

std::atomic<bool> g_stop{false};
std::mutex g_printMutex;

void OnSignal(int) { g_stop = true; }

void PutLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t GetLE32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct Options {
  int port = 0;
  bool ipv6 = false;
  std::string certFile, keyFile;
  std::string names = "localhost,127.0.0.1,::1";
  bool compress = false;
  std::string scriptFile;
  long repeat = 1;  // 0: until the client goes
  bool echo = true;
  // Soak mode: numbered messages to every client instead of a script.
  std::uint64_t soakTotal = 0;  // 0: no soak
  std::uint64_t soakSeed = 0;
  std::uint64_t soakWindow = 0;       // 0: off
  std::uint64_t soakCutEvery = 5000;  // 0: never cut
};

// A packet carrying `text` as its payload, compressed when asked.
bool BuildPacket(std::uint32_t id, const std::string& text, bool compress, std::vector<std::uint8_t>& out) {
  if (compress) {
    std::vector<std::uint8_t> p = relaycomms::codec::BuildCompressedPacket(id, text.data(), text.size());
    if (p.empty()) return false;
    out.insert(out.end(), p.begin(), p.end());
    return true;
  }
  PutLE32(out, id);
  PutLE32(out, static_cast<std::uint32_t>(text.size() + 1));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return true;
}

// What a script sends. One item a line:
//   ID TEXT        a message (compressed with --compress)
//   raw HEX...     these bytes verbatim (for malformed packets)
//   sleep MS       a pause
//   close          end the connection once everything before is sent
//   # ...          a comment; empty lines are skipped
struct ScriptItem {
  enum Kind { Bytes, Sleep, Close } kind;
  std::vector<std::uint8_t> bytes;
  int ms = 0;
};

bool ParseHex(const std::string& text, std::vector<std::uint8_t>& out) {
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    std::string byte = digits.substr(i, 2);
    long v = std::strtol(byte.c_str(), &end, 16);
    if (*end) return false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

bool LoadScript(const Options& o, std::vector<ScriptItem>& items, std::string& why) {
  std::ifstream in(o.scriptFile, std::ios::binary);
  if (!in) {
    why = "cannot read script " + o.scriptFile;
    return false;
  }
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    std::string word = line.substr(0, line.find_first_of(" \t"));
    std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    ScriptItem item{ScriptItem::Bytes, {}, 0};
    if (word == "raw") {
      if (!ParseHex(rest, item.bytes)) {
        why = "script line " + std::to_string(lineNo) + ": bad hex";
        return false;
      }
    } else if (word == "sleep") {
      item.kind = ScriptItem::Sleep;
      item.ms = std::atoi(rest.c_str());
    } else if (word == "close") {
      item.kind = ScriptItem::Close;
    } else {
      char* end = nullptr;
      unsigned long id = std::strtoul(word.c_str(), &end, 10);
      if (word.empty() || *end || id > 0xFFFFFFFFul) {
        why = "script line " + std::to_string(lineNo) + ": expected ID TEXT, raw, sleep or close";
        return false;
      }
      if (!BuildPacket(static_cast<std::uint32_t>(id), rest, o.compress, item.bytes)) {
        why = "script line " + std::to_string(lineNo) + ": cannot build the packet";
        return false;
      }
    }
    // Consecutive messages go out as one block: cheaper to flood.
    if (item.kind == ScriptItem::Bytes && !items.empty() && items.back().kind == ScriptItem::Bytes)
      items.back().bytes.insert(items.back().bytes.end(), item.bytes.begin(), item.bytes.end());
    else
      items.push_back(std::move(item));
  }
  return true;
}

// ------------------------------------------------------------ certificates

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("relay serve"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  (void)issuerKey;
  return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

// A throwaway CA and a server certificate it signed, for the names given.
bool MakeCertificates(const std::string& names, std::string& dir, std::string& why) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/relay-serve-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) {
    why = "cannot create a folder for the certificates";
    return false;
  }
  dir = buf.data();
  std::string san;
  std::stringstream list(names);
  for (std::string n; std::getline(list, n, ',');) {
    if (n.empty()) continue;
    unsigned char ip[16];
    bool isIp = inet_pton(AF_INET, n.c_str(), ip) == 1 || inet_pton(AF_INET6, n.c_str(), ip) == 1;
    san += (san.empty() ? "" : ",") + std::string(isIp ? "IP:" : "DNS:") + n;
  }
  if (san.empty()) {
    why = "--name needs at least one name";
    return false;
  }
  EVP_PKEY* caKey = NewKey();
  EVP_PKEY* key = NewKey();
  if (!caKey || !key) {
    why = "cannot make keys";
    return false;
  }
  X509* ca = NewCert(caKey, "relay serve throwaway CA", nullptr, nullptr);
  bool ok = AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE") &&
            AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            AddExt(ca, ca, NID_subject_key_identifier, "hash") && relay::SignFullWidth(ca, caKey);
  X509* cert = NewCert(key, "relay serve", ca, caKey);
  ok = ok && AddExt(cert, ca, NID_basic_constraints, "CA:FALSE") &&
       AddExt(cert, ca, NID_key_usage, "critical,digitalSignature") &&
       AddExt(cert, ca, NID_ext_key_usage, "serverAuth") && AddExt(cert, ca, NID_subject_alt_name, san.c_str()) &&
       AddExt(cert, ca, NID_authority_key_identifier, "keyid") && relay::SignFullWidth(cert, caKey);
  ok = ok && WritePem(dir + "/ca.pem", ca, nullptr) && WritePem(dir + "/server.pem", cert, nullptr) &&
       WritePem(dir + "/server.key", nullptr, key);
  X509_free(ca);
  X509_free(cert);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(key);
  if (!ok) why = "cannot make the certificates";
  return ok;
}

// ------------------------------------------------------------------ client

struct Client {
  int fd;
  SSL* ssl;
  std::string peer;
  const Options* options;
  const std::vector<ScriptItem>* script;
};

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_printMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_printMutex);
  std::fprintf(stderr, "relay serve: %s\n", line.c_str());
}

bool WaitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int r = poll(&p, 1, ms);
  return r > 0;
}

bool Handshake(Client& c) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHandshakeSeconds);
  for (;;) {
    int r = SSL_accept(c.ssl);
    if (r == 1) return true;
    int e = SSL_get_error(c.ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      unsigned long err = ERR_get_error();
      char text[256] = "closed";
      if (err) ERR_error_string_n(err, text, sizeof text);
      Note(c.peer + ": handshake failed (" + text + ")");
      return false;
    }
    if (g_stop || std::chrono::steady_clock::now() > deadline) {
      Note(c.peer + ": handshake timed out");
      return false;
    }
    WaitFd(c.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, 200);
  }
}

// The packets a client sends, cut the way the module's packet socket cuts
// them: 8 bytes or fewer are no packet yet, whatever the length field says;
// a length of 0 or above kMaxPayload, or a payload that does not end in 0,
// can never become a valid packet, and the client is refused.
class PacketReader {
 public:
  struct Packet {
    std::uint32_t id;
    std::string text;  // the payload up to its first 0
    // The whole packet, header included; valid until the next Take or Fill.
    const std::uint8_t* bytes;
    std::size_t size;
  };
  enum class Filled { Open, Closed, Gone };
  enum class Taken { Packet, NeedMore, Refused };

  explicit PacketReader(std::size_t chunk) : chunk_(chunk) {}

  // Takes in whatever TLS has for us now. Closed: the client ended TLS;
  // Gone: the connection failed.
  Filled Fill(SSL* ssl) {
    for (;;) {
      std::size_t n = 0;
      int r = SSL_read_ex(ssl, chunk_.data(), chunk_.size(), &n);
      if (r == 1) {
        in_.insert(in_.end(), chunk_.begin(), chunk_.begin() + static_cast<long>(n));
        continue;
      }
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Filled::Open;
      return e == SSL_ERROR_ZERO_RETURN ? Filled::Closed : Filled::Gone;
    }
  }

  // The next complete packet. NeedMore drops the packets taken so far; a
  // refusal is noted with the peer's name.
  Taken Take(const std::string& peer, Packet& packet) {
    if (in_.size() - pos_ <= 8) return NeedMore();
    std::uint32_t len = GetLE32(&in_[pos_ + 4]);
    if (len == 0 || len > kMaxPayload) {
      Note(peer + ": bad packet length " + std::to_string(len) + "; closing");
      return Taken::Refused;
    }
    if (in_.size() - pos_ < 8 + std::uint64_t{len}) return NeedMore();
    const std::uint8_t* payload = &in_[pos_ + 8];
    if (payload[len - 1] != 0) {
      Note(peer + ": corrupt packet (payload does not end in 0); closing");
      return Taken::Refused;
    }
    packet.id = GetLE32(&in_[pos_]);
    packet.text = reinterpret_cast<const char*>(payload);
    packet.bytes = &in_[pos_];
    packet.size = 8 + std::size_t{len};
    pos_ += packet.size;
    return Taken::Packet;
  }

 private:
  Taken NeedMore() {
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(pos_));
    pos_ = 0;
    return Taken::NeedMore;
  }

  std::vector<std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t> chunk_;
};

// One scripted client connection: each round queues script items, sends,
// receives and echoes, then waits for the socket.
class ScriptedSession {
 public:
  explicit ScriptedSession(Client& c) : c_(c), o_(*c.options), roundsLeft_(o_.repeat), endless_(o_.repeat == 0) {
    if (c.script->empty()) roundsLeft_ = 0, endless_ = false;
  }

  // False once the connection is over.
  bool Round() {
    QueueScript();
    if (!Send()) return false;
    if (!SettleSent()) return false;
    const bool roomToRead = out_.size() - outOffset_ < kMaxQueued;
    if (roomToRead && !Receive()) return false;
    return Wait(roomToRead);
  }

 private:
  bool ScriptLeft() const { return !closing_ && (endless_ || roundsLeft_ > 0); }

  // Script items, while what is queued stays under the low-water mark.
  void QueueScript() {
    while (ScriptLeft() && out_.size() - outOffset_ < kFloodLowWater &&
           std::chrono::steady_clock::now() >= sleepUntil_) {
      const ScriptItem& item = (*c_.script)[scriptPos_];
      if (item.kind == ScriptItem::Bytes) {
        out_.insert(out_.end(), item.bytes.begin(), item.bytes.end());
      } else if (item.kind == ScriptItem::Sleep) {
        if (out_.size() > outOffset_) break;  // pause after what is queued has left
        sleepUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(item.ms);
      } else {
        closing_ = true;
      }
      if (++scriptPos_ == c_.script->size()) {
        scriptPos_ = 0;
        if (!endless_) --roundsLeft_;
      }
    }
  }

  // As much of the queue as TLS takes now; false when the client is gone.
  bool Send() {
    while (outOffset_ < out_.size()) {
      std::size_t n = 0;
      int r = SSL_write_ex(c_.ssl, out_.data() + outOffset_, out_.size() - outOffset_, &n);
      if (r == 1) {
        outOffset_ += n;
        continue;
      }
      int e = SSL_get_error(c_.ssl, r);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) break;
      Note(c_.peer + ": gone while sending");
      return false;
    }
    return true;
  }

  // Drops what has been sent; false when the script's close is due.
  bool SettleSent() {
    if (outOffset_ == out_.size()) {
      out_.clear();
      outOffset_ = 0;
      if (closing_) {
        Note(c_.peer + ": closing as the script says");
        return false;
      }
    } else if (outOffset_ > out_.size() / 2) {
      out_.erase(out_.begin(), out_.begin() + static_cast<long>(outOffset_));
      outOffset_ = 0;
    }
    return true;
  }

  // Prints every complete packet and queues its echo; false when the client
  // closed, went or was refused.
  bool Receive() {
    PacketReader::Filled filled = reader_.Fill(c_.ssl);
    if (filled != PacketReader::Filled::Open) {
      Note(c_.peer + (filled == PacketReader::Filled::Closed ? ": closed" : ": gone"));
      return false;
    }
    PacketReader::Packet packet;
    for (;;) {
      PacketReader::Taken taken = reader_.Take(c_.peer, packet);
      if (taken == PacketReader::Taken::NeedMore) return true;
      if (taken == PacketReader::Taken::Refused) return false;
      Print("<<" + std::to_string(packet.id) + ">> " + packet.text + "\n");
      if (!o_.echo) continue;
      if (o_.compress) {
        if (!BuildPacket(packet.id, packet.text, true, out_)) Note(c_.peer + ": cannot compress a reply");
      } else {
        out_.insert(out_.end(), packet.bytes, packet.bytes + packet.size);
      }
    }
  }

  // Until the socket is ready, the next script item is due or 200 ms pass;
  // false when the socket failed.
  bool Wait(bool roomToRead) {
    const bool wantWrite = outOffset_ < out_.size();
    const bool moreScript = ScriptLeft() && out_.size() < kFloodLowWater;
    int timeout = 200;
    if (moreScript) {
      auto now = std::chrono::steady_clock::now();
      timeout = now >= sleepUntil_
                    ? 0
                    : static_cast<int>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(sleepUntil_ - now).count()) +
                          1;
      if (timeout > 200) timeout = 200;
    }
    if (SSL_pending(c_.ssl) > 0 && roomToRead) return true;
    pollfd p{c_.fd, static_cast<short>((roomToRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0};
    if (poll(&p, 1, timeout) > 0 && (p.revents & (POLLERR | POLLNVAL))) {
      Note(c_.peer + ": gone");
      return false;
    }
    return true;
  }

  Client& c_;
  const Options& o_;
  std::vector<std::uint8_t> out_;
  std::size_t outOffset_ = 0;
  std::size_t scriptPos_ = 0;
  long roundsLeft_;  // of the script; 0 = endless
  bool endless_;
  bool closing_ = false;
  std::chrono::steady_clock::time_point sleepUntil_{};
  PacketReader reader_{64 * 1024};
};

void ServeClient(Client c) {
  if (Handshake(c)) {
    Note(c.peer + ": connected");
    ScriptedSession session(c);
    while (!g_stop && session.Round()) {
    }
  }
  SSL_shutdown(c.ssl);
  SSL_free(c.ssl);
  close(c.fd);
}

// ------------------------------------------------------------------- soak
//
// Every client gets numbered messages (relay::soak::DataPayload) until the
// server has handed out its total across all connections, as fast as the
// host takes them (TCP flow control is the only brake). With --soak-window N
// it keeps at most N messages unacknowledged instead. At a point drawn from the seeded generator
// it cuts the connection in one of several ways and reports on stdout how
// many messages it had completely handed to TLS on that connection. Every
// cut delivers those messages: the bytes already written leave before the
// FIN, and a reset waits until the host has acknowledged everything.

std::atomic<std::uint64_t> g_soakConnections{0};
std::atomic<std::uint64_t> g_soakClaimed{0};
constexpr int kSoakStallSeconds = 30;
constexpr int kSoakDrainSeconds = 10;

enum class SoakEnd { Handshake, Fin, Partial, TlsClose, Reset, Done, Gone, Stalled };

const char* SoakEndName(SoakEnd e) {
  switch (e) {
    case SoakEnd::Handshake: return "handshake";
    case SoakEnd::Fin: return "fin";
    case SoakEnd::Partial: return "partial";
    case SoakEnd::TlsClose: return "tls-close";
    case SoakEnd::Reset: return "reset";
    case SoakEnd::Done: return "done";
    case SoakEnd::Gone: return "gone";
    case SoakEnd::Stalled: return "stalled";
  }
  return "?";
}

// Reads and discards until the client closes (or the time runs out), so that
// our close sends a FIN rather than a reset that could destroy data in flight.
void DiscardUntilClosed(int fd, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char sink[4096];
  while (!g_stop && std::chrono::steady_clock::now() < deadline) {
    if (!WaitFd(fd, POLLIN, 200)) continue;
    ssize_t n = recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

// Hands all of `data` to TLS, waiting for room; false when the client is gone.
bool SoakWrite(Client& c, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    if (g_stop) return false;
    std::size_t n = 0;
    int r = SSL_write_ex(c.ssl, data + done, size - done, &n);
    if (r == 1) {
      done += n;
      continue;
    }
    int e = SSL_get_error(c.ssl, r);
    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
    WaitFd(c.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, 200);
  }
  return true;
}

struct SoakConnection {
  SoakConnection(Client& client, std::uint64_t number) : c(client), conn(number) {}
  Client& c;
  std::uint64_t conn;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  PacketReader reader{16 * 1024};

  // Takes in whatever the client has sent: acknowledgements move `acked`,
  // other messages are printed as usual. False when the client is gone or
  // was refused.
  bool ReadAcks() {
    if (reader.Fill(c.ssl) != PacketReader::Filled::Open) return false;
    PacketReader::Packet packet;
    for (;;) {
      PacketReader::Taken taken = reader.Take(c.peer, packet);
      if (taken == PacketReader::Taken::NeedMore) return true;
      if (taken == PacketReader::Taken::Refused) return false;
      if (packet.id != relay::soak::kAckId) {
        Print("<<" + std::to_string(packet.id) + ">> " + packet.text + "\n");
        continue;
      }
      unsigned long long ackConn = 0, count = 0;
      if (std::sscanf(packet.text.c_str(), "%llu %llu", &ackConn, &count) != 2 || ackConn != conn) continue;
      if (count > sent)
        Note(c.peer + ": acknowledges " + std::to_string(count) + " messages of " + std::to_string(sent));
      else if (count > acked)
        acked = count;
    }
  }

  // Waits up to `ms` for the client to send something.
  void WaitForInput(int ms) {
    if (SSL_pending(c.ssl) > 0) return;
    WaitFd(c.fd, POLLIN, ms);
  }
};

void ServeSoak(Client c) {
  const Options& o = *c.options;
  const std::uint64_t conn = ++g_soakConnections;
  // One generator per connection, from the seed and the connection number:
  // a run replays connection by connection whatever the timing was.
  std::seed_seq seq{static_cast<std::uint32_t>(o.soakSeed), static_cast<std::uint32_t>(o.soakSeed >> 32),
                    static_cast<std::uint32_t>(conn), static_cast<std::uint32_t>(conn >> 32)};
  std::mt19937_64 rng(seq);
  const bool cuts = o.soakCutEvery > 0;
  SoakConnection s{c, conn};
  SoakEnd end = SoakEnd::Gone;
  auto report = [&] {
    Print("soak conn " + std::to_string(conn) + " sent " + std::to_string(s.sent) + " cut " + SoakEndName(end) +
          "\n");
  };

  if (cuts && rng() % 25 == 0) {
    // Hang up in the middle of the handshake, once the client has spoken.
    WaitFd(c.fd, POLLIN, 2000);
    end = SoakEnd::Handshake;
    report();
    SSL_free(c.ssl);
    close(c.fd);
    return;
  }
  if (!Handshake(c)) {
    report();
    SSL_free(c.ssl);
    close(c.fd);
    return;
  }

  const std::uint64_t cutAt = cuts ? rng() % (2 * o.soakCutEvery + 1) : UINT64_MAX;
  std::uint64_t pick = rng() % 100;
  const SoakEnd cutKind = pick < 35   ? SoakEnd::Fin
                          : pick < 70 ? SoakEnd::Partial
                          : pick < 85 ? SoakEnd::TlsClose
                                      : SoakEnd::Reset;
  auto lastProgress = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> packet;
  auto buildPacket = [&](std::uint64_t n) {
    packet.clear();
    // With --compress about half the messages go compressed, so both
    // receive paths take turns on one connection.
    bool compressed = o.compress && (rng() & 1);
    return BuildPacket(relay::soak::kDataId, relay::soak::DataPayload(conn, n), compressed, packet);
  };

  for (;;) {
    if (g_stop) break;
    std::uint64_t ackedBefore = s.acked;
    if (!s.ReadAcks()) break;
    auto now = std::chrono::steady_clock::now();
    if (s.acked != ackedBefore) lastProgress = now;
    if (s.sent == cutAt) {
      end = cutKind;
      break;
    }
    if (o.soakWindow != 0 && s.sent - s.acked >= o.soakWindow) {
      if (now - lastProgress > std::chrono::seconds(kSoakStallSeconds)) {
        Note(c.peer + ": no acknowledgement for " + std::to_string(kSoakStallSeconds) + " s");
        end = SoakEnd::Stalled;
        break;
      }
      s.WaitForInput(200);
      continue;
    }
    if (g_soakClaimed.fetch_add(1) >= o.soakTotal) {
      g_soakClaimed.fetch_sub(1);
      end = SoakEnd::Done;
      break;
    }
    if (!buildPacket(s.sent)) {
      g_soakClaimed.fetch_sub(1);
      Note(c.peer + ": cannot build a soak message");
      break;
    }
    if (!SoakWrite(c, packet.data(), packet.size())) {
      // Part of it may have left; it does not count as sent.
      g_soakClaimed.fetch_sub(1);
      break;
    }
    if (s.sent == s.acked) lastProgress = now;
    ++s.sent;
  }

  switch (end) {
    case SoakEnd::Partial:
      // A strict prefix of the next message, then the FIN: the host must not
      // deliver the fragment.
      if (buildPacket(s.sent) && packet.size() > 1) {
        std::size_t prefix = 1 + static_cast<std::size_t>(rng() % (packet.size() - 1));
        SoakWrite(c, packet.data(), prefix);
      }
      report();
      shutdown(c.fd, SHUT_WR);
      DiscardUntilClosed(c.fd, kSoakDrainSeconds);
      break;
    case SoakEnd::Fin:
      report();
      shutdown(c.fd, SHUT_WR);
      DiscardUntilClosed(c.fd, kSoakDrainSeconds);
      break;
    case SoakEnd::TlsClose:
      SSL_shutdown(c.ssl);
      report();
      shutdown(c.fd, SHUT_WR);
      DiscardUntilClosed(c.fd, kSoakDrainSeconds);
      break;
    case SoakEnd::Reset: {
      // A reset throws away whatever is still in flight, so it waits until
      // the host has acknowledged every message; otherwise it falls back to
      // a FIN and says so.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSoakDrainSeconds);
      while (s.acked < s.sent && !g_stop && std::chrono::steady_clock::now() < deadline) {
        if (!s.ReadAcks()) break;
        if (s.acked < s.sent) s.WaitForInput(50);
      }
      if (s.acked < s.sent) {
        end = SoakEnd::Fin;
        report();
        shutdown(c.fd, SHUT_WR);
        DiscardUntilClosed(c.fd, kSoakDrainSeconds);
        break;
      }
      report();
      linger hard{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    case SoakEnd::Done: {
      report();
      Print("soak done total " + std::to_string(o.soakTotal) + " connections " + std::to_string(conn) + "\n");
      packet.clear();
      std::string text = "<done total=\"" + std::to_string(o.soakTotal) + "\"/>";
      if (BuildPacket(relay::soak::kDoneId, text, false, packet) && SoakWrite(c, packet.data(), packet.size())) {
        // The host hangs up once it has checked everything.
        DiscardUntilClosed(c.fd, 60);
      }
      break;
    }
    default: report(); break;
  }
  SSL_free(c.ssl);
  close(c.fd);
}

int Run(const std::vector<std::string>& args) {
  Options o;
  bool soakSeedGiven = false;
  bool soakTuned = false;  // any --soak-... option
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--port") {
      if (!value(v)) return relay::UsageError(kUsage, "--port needs a number");
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || p < 0 || p > 65535) return relay::UsageError(kUsage, "bad port " + v);
      o.port = static_cast<int>(p);
    } else if (a == "--ipv6") {
      o.ipv6 = true;
    } else if (a == "--cert") {
      if (!value(o.certFile)) return relay::UsageError(kUsage, "--cert needs a file");
    } else if (a == "--key") {
      if (!value(o.keyFile)) return relay::UsageError(kUsage, "--key needs a file");
    } else if (a == "--name") {
      if (!value(o.names)) return relay::UsageError(kUsage, "--name needs names");
    } else if (a == "--compress") {
      o.compress = true;
    } else if (a == "--script") {
      if (!value(o.scriptFile)) return relay::UsageError(kUsage, "--script needs a file");
    } else if (a == "--repeat") {
      if (!value(v)) return relay::UsageError(kUsage, "--repeat needs a number");
      char* end = nullptr;
      o.repeat = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || o.repeat < 0) return relay::UsageError(kUsage, "bad count " + v);
    } else if (a == "--no-echo") {
      o.echo = false;
    } else if (a == "--soak" || a == "--soak-seed" || a == "--soak-window" || a == "--soak-cut-every") {
      if (!value(v)) return relay::UsageError(kUsage, a + " needs a number");
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || *end || v[0] == '-' || errno == ERANGE)
        return relay::UsageError(kUsage, "bad number " + v);
      soakTuned = soakTuned || a != "--soak";
      if (a == "--soak") {
        if (n == 0) return relay::UsageError(kUsage, "--soak needs a total above 0");
        o.soakTotal = n;
      } else if (a == "--soak-seed") {
        o.soakSeed = n;
        soakSeedGiven = true;
      } else if (a == "--soak-window") {
        o.soakWindow = n;  // 0 turns the window off, as without the option
      } else {
        if (n > (1ull << 40)) return relay::UsageError(kUsage, "--soak-cut-every is too large");
        o.soakCutEvery = n;
      }
    } else {
      return relay::UsageError(kUsage, "unknown argument " + a);
    }
  }
  if (o.certFile.empty() != o.keyFile.empty()) return relay::UsageError(kUsage, "--cert and --key go together");
  if (o.soakTotal > 0 && !o.scriptFile.empty())
    return relay::UsageError(kUsage, "--soak and --script do not go together");
  if (o.soakTotal == 0 && soakTuned) return relay::UsageError(kUsage, "the --soak-... options need --soak");
  if (o.soakTotal > 0 && !soakSeedGiven) o.soakSeed = std::random_device{}();

  std::vector<ScriptItem> script;
  std::string why;
  if (!o.scriptFile.empty() && !LoadScript(o, script, why)) {
    std::fprintf(stderr, "relay serve: %s\n", why.c_str());
    return 1;
  }

  std::string certDir;
  if (o.certFile.empty()) {
    if (!MakeCertificates(o.names, certDir, why)) {
      std::fprintf(stderr, "relay serve: %s\n", why.c_str());
      return 1;
    }
    o.certFile = certDir + "/server.pem";
    o.keyFile = certDir + "/server.key";
  }

  // Start-up failures leave nothing behind: no context, no socket, no
  // throwaway certificates.
  auto removeCertificates = [&] {
    if (certDir.empty()) return;
    for (const char* f : {"/ca.pem", "/server.pem", "/server.key"}) unlink((certDir + f).c_str());
    rmdir(certDir.c_str());
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, o.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    std::fprintf(stderr, "relay serve: cannot use the certificate %s with the key %s\n", o.certFile.c_str(),
                 o.keyFile.c_str());
    SSL_CTX_free(ctx);
    removeCertificates();
    return 1;
  }

  // Loopback only: this is a development server.
  int family = o.ipv6 ? AF_INET6 : AF_INET;
  int lfd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t addrLen;
  if (o.ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    a6->sin6_port = htons(static_cast<std::uint16_t>(o.port));
    addrLen = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4->sin_port = htons(static_cast<std::uint16_t>(o.port));
    addrLen = sizeof *a4;
  }
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 || listen(lfd, 128) != 0) {
    std::fprintf(stderr, "relay serve: cannot listen on port %d: %s\n", o.port, std::strerror(errno));
    if (lfd >= 0) close(lfd);
    SSL_CTX_free(ctx);
    removeCertificates();
    return 1;
  }
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &addrLen);
  int port = ntohs(o.ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);

  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  {
    std::lock_guard<std::mutex> lock(g_printMutex);
    std::printf("listening on %s:%d\n", o.ipv6 ? "[::1]" : "127.0.0.1", port);
    if (!certDir.empty())
      std::printf("certificates in %s; trust with RELAYCOMMS_CA_FILE=%s/ca.pem\n", certDir.c_str(),
                  certDir.c_str());
    if (o.soakTotal > 0)
      std::printf("soak total %llu seed %llu window %s cut-every %llu\n",
                  static_cast<unsigned long long>(o.soakTotal), static_cast<unsigned long long>(o.soakSeed),
                  o.soakWindow == 0 ? "off" : std::to_string(o.soakWindow).c_str(),
                  static_cast<unsigned long long>(o.soakCutEvery));
    std::fflush(stdout);
  }

  while (!g_stop) {
    if (!WaitFd(lfd, POLLIN, 200)) continue;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char host[INET6_ADDRSTRLEN] = "?";
    int peerPort = 0;
    if (peer.ss_family == AF_INET6) {
      auto* p6 = reinterpret_cast<sockaddr_in6*>(&peer);
      inet_ntop(AF_INET6, &p6->sin6_addr, host, sizeof host);
      peerPort = ntohs(p6->sin6_port);
    } else {
      auto* p4 = reinterpret_cast<sockaddr_in*>(&peer);
      inet_ntop(AF_INET, &p4->sin_addr, host, sizeof host);
      peerPort = ntohs(p4->sin_port);
    }
    SSL* ssl = SSL_new(ctx);
    if (!ssl) {
      close(fd);
      continue;
    }
    SSL_set_fd(ssl, fd);
    Client c{fd, ssl, std::string(host) + ":" + std::to_string(peerPort), &o, &script};
    std::thread(o.soakTotal > 0 ? ServeSoak : ServeClient, c).detach();
  }

  // Client threads may still be inside OpenSSL: leave without running the
  // library's exit handlers under them.
  removeCertificates();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

relay::Registration reg{{"serve", kUsage, &Run}};

}  // namespace
